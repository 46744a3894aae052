#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "shell/command_answer.h"

namespace pelmar::app {

// The page's end of the native bridge: commands in, answers and events out, in one
// ordered stream. Answers and events may be posted from any thread; they reach the page
// on the main thread in the order they were posted. Messages are taken only from the
// main frame of our own origin.
class JsBridge {
 public:
  // Answers one invocation exactly once, from any thread.
  using Responder = std::function<void(CommandAnswer)>;
  // Called on the main thread for every command the page invokes.
  using InvokeHandler =
      std::function<void(std::string_view cmd, std::string args_json, Responder respond)>;

  explicit JsBridge(InvokeHandler on_invoke);
  JsBridge(const JsBridge&) = delete;
  JsBridge& operator=(const JsBridge&) = delete;

  // Injects the bridge script into `view`'s documents and listens to their messages.
  // Main thread; the view may go away at any time (answers to it are then dropped).
  void attach(WebKitWebView* view, WebKitUserContentManager* content);

  // Sends an event to the page's listeners of `name`; dropped when the page does not
  // listen to it.
  void emit_event(std::string_view name, const std::string& payload_json);

 private:
  struct Outgoing {
    std::uint64_t document;  // answers belong to the document that asked
    bool is_answer;
    std::string json;
  };

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void handle_message(std::string_view text);
  void answer(std::uint64_t document, std::uint64_t id, const CommandAnswer& got);
  void post(Outgoing message);
  void flush();

  const InvokeHandler on_invoke_;
  WebKitWebView* view_ = nullptr;  // weak: cleared by GObject when the view goes away

  std::mutex mu_;  // over everything below
  std::uint64_t document_ = 0;
  std::set<std::string, std::less<>> listened_;
  std::uint64_t next_listener_ = 1;
  std::deque<Outgoing> outgoing_;
  bool flush_posted_ = false;
};

}  // namespace pelmar::app
