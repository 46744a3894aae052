#pragma once

#include <string_view>

#include "shell/app_state.h"
#include "shell/command_answer.h"

namespace pelmar::app {

// The page commands that start, resolve, describe and open transfers. Each reads its
// arguments from the raw JSON text of its argument object; none of them runs on the
// main thread, so each may block its worker.

// {downloadId, destDir}: registers a download task and answers its id at once.
CommandAnswer start_download(AppState& state, std::string_view args_json);
// {job: UploadJob}: registers an upload task and answers its id at once.
CommandAnswer start_upload(AppState& state, std::string_view args_json);
// {link, password?, handoffToken?}: creates the download of a shared transfer and
// answers its files, or that a password is needed.
CommandAnswer resolve_transfer(AppState& state, std::string_view args_json);
// {paths}: one summary per path, as the upload of that path alone would count it.
CommandAnswer stat_paths(AppState& state, std::string_view args_json);
// {url}: opens an http(s) address in the desktop's browser.
CommandAnswer open_url(AppState& state, std::string_view args_json);
// {path}: opens an existing path with the desktop's default application.
CommandAnswer show_in_folder(AppState& state, std::string_view args_json);
// {cursor?}: one page of the account's incoming packages.
CommandAnswer list_incoming(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
