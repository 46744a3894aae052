/*
 * Takes one selected file through registration, planning and sending, and ends with its CRC-32 in
 * the session journal. upload_file works on a private `view`: a change is made to the view's
 * single record first, then copied into the shared state by the journal calls. The plan comes from
 * initialising a new upload, or from rereading the one whose id an earlier run recorded. One
 * permit covers the preparation and a separate transfer slot covers the sending, so a file waiting
 * to send does not keep others from preparing.
 */
#include "upload/upload_file_step.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/upload_plan.h"
#include "progress/progress_tracker.h"
#include "progress/upload_diagnostics.h"
#include "settings/transfer_limits.h"
#include "upload/file_content_upload.h"
#include "base/retry_backoff.h"
#include "upload/upload_source.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// Counts the first try: a registration that keeps failing in a retryable way is sent five times
// with four waits between.
constexpr std::uint32_t kRequestAttempts = 5;
// A registration refused with 429 waits this long, whatever the answer proposes.
constexpr Duration kRegisterRateLimitWait = 30s;

// The kind is tested first, so a transport failure or a cancellation matches no status.
bool is_api_status(const CoreError& error, std::uint16_t status) {
  return error.is(CoreError::Kind::Api) && error.status() == status;
}

// Registers the file under the id chosen when the session was made; the service answers
// the same id for a file it already knows.
Status register_file(ApiClient& client, const CancelFlag& cancel, const UploadResumeState& view,
                     const UploadEntry& entry) {
  const UploadResumeFile& record = view.files.front();
  const FileRegistration registration{record.file_id, entry.name, entry.size};
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<RegisterFileResp> answer =
        request_register_file(client, &cancel, *view.transfer_id, *view.sender_token, registration);
    if (answer) {
      // The plan request and the journal both use the recorded id, so a different answer ends the
      // step at once instead of being retried.
      if (answer->file_id != record.file_id) {
        return CoreError::other("server changed the idempotent file registration id");
      }
      return ok_status();
    }
    CoreError error = std::move(answer).error();
    if (attempt >= kRequestAttempts || !is_retryable(error)) return error;
    // A 429 gets here only if is_retryable accepts it and attempts remain; the fixed wait then
    // replaces retry_backoff.
    if (is_api_status(error, 429)) {
      client.clock().sleep_for(kRegisterRateLimitWait);
    } else {
      retry_backoff(client.clock(), attempt);
    }
  }
}

// Asks after an upload that already has an id. A failure here is returned as it is and never leads
// to a fresh initialisation, and there is no change of route.
Result<UploadPlan> reread_plan(ApiClient& client, const CancelFlag& cancel,
                               const UploadTarget& target, const std::string& upload_id,
                               std::uint64_t size) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<UploadPlan> plan = upload_status(client, &cancel, target, upload_id, size);
    if (plan) return plan;
    if (attempt >= kRequestAttempts || !is_retryable(plan.error())) return plan;
    retry_backoff(client.clock(), attempt);
  }
}

// What an initialisation needs besides the client: where the file's changes go.
struct InitContext {
  const std::filesystem::path& state_path;
  // Index in the session's file list, not in `view.files`, where this file is always the front
  // entry.
  std::size_t position;
  SharedUploadState& shared_state;
  const CancelFlag& cancel;
};

// Initialises the upload. A service without the desktop upload route (404 or 405) moves
// the file, and with it the session, to the web route once.
Result<UploadPlan> initialise(ApiClient& client, const InitContext& context,
                              UploadResumeState& view, UploadTarget& target,
                              const UploadEntry& entry, std::optional<std::uint32_t> whole_crc) {
  const UploadResumeFile& record = view.files.front();
  // Built once, so every attempt on either route carries the same plan_request_id and file_id;
  // only `target` changes between attempts.
  const UploadInitRequest request{.transfer_id = *view.transfer_id,
                                  .file_name = entry.name,
                                  .file_size = entry.size,
                                  .plan_request_id = record.plan_request_id,
                                  .file_id = record.file_id,
                                  .crc32 = whole_crc};
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Retries and the route change both come back here, so a cancel is noticed before another
    // request goes out.
    if (context.cancel.is_cancelled()) return CoreError::cancelled();
    PELMAR_CHECK(wait_for_backoff(client.limits().gates(), context.cancel));
    Result<UploadPlan> plan = request_upload_init(client, &context.cancel, target, request);
    if (plan) return plan;
    const CoreError& error = plan.error();
    // Once the route is web this test fails, so a 404 there is handled like other errors. It
    // stands before the attempt limit: a 404 on attempt 1 leaves attempts 2 to 5 for the web
    // route, and one on attempt 5 still gets a sixth request.
    if (view.route == kUploadRouteDesktop &&
        (is_api_status(error, 404) || is_api_status(error, 405))) {
      view.route = std::string(kUploadRouteWeb);
      // The move is durable before the web route is used, so a resumed session starts there. It
      // also reaches the shared state, from which steps that begin later copy their route.
      PELMAR_CHECK(
          append_upload_journal(context.state_path, context.shared_state, context.position, view));
      // The old target still names the desktop route. It is the caller's object, so the content is
      // later sent to the new one too.
      target = PELMAR_TRY(upload_target_of(view));
      continue;
    }
    if (attempt >= kRequestAttempts || !is_retryable(error)) return plan;
    retry_backoff(client.clock(), attempt);
  }
}

}  // namespace

// The transfer id is required even for the desktop target, which does not carry it, because
// registration and initialisation dereference both fields without a test. Any route other than web
// gives a desktop target.
Result<UploadTarget> upload_target_of(const UploadResumeState& state) {
  if (!state.transfer_id) return CoreError::other("resume state is missing transferId");
  if (!state.sender_token) return CoreError::other("resume state is missing senderToken");
  if (state.route == kUploadRouteWeb) {
    return UploadTarget{UploadTarget::Web{*state.transfer_id, *state.sender_token}};
  }
  return UploadTarget{UploadTarget::Desktop{*state.sender_token}};
}

Status upload_file(const std::filesystem::path& state_path, std::size_t position,
                   ApiClient& client, const UploadEntry& entry,
                   const std::shared_ptr<ProgressTracker>& tracker, const CancelFlag& cancel,
                   UploadResumeState view, SharedUploadState& shared_state) {
  // Optional so that it can be given back before the sending; an early return releases it as well.
  std::optional<Semaphore::Permit> file_permit =
      PELMAR_TRY(acquire_permit(client.limits().gates().upload_file_permits(), cancel));
  std::optional<StageGuard> preparation =
      begin_upload_stage(tracker->diagnostics(), "preparation", entry.size);
  UploadTarget target = PELMAR_TRY(upload_target_of(view));
  if (cancel.is_cancelled()) return CoreError::cancelled();
  const ActiveFileGuard active = tracker->begin_file(entry.name);

  UploadResumeFile& record = view.files.front();
  // Taken from the session record, not from `entry`, so the source is compared with the file as it
  // was when the session recorded it.
  const UploadSourceIdentity identity{record.canonical_path, record.name, record.size,
                                      record.modified_unix_nanos};
  PELMAR_CHECK(revalidate_upload_source(entry.path, identity));
  auto hash_whole_file = [&] {
    return hash_upload_range(*tracker, entry, identity, cancel, 0, entry.size);
  };
  // The CRC must be in the view before the append, which copies the record from there.
  auto record_completed = [&](std::uint32_t crc) {
    record.completed_crc32 = crc;
    return append_upload_journal(state_path, shared_state, position, view);
  };

  // Finished in an earlier run: nothing is asked of the service, but the content must still match
  // the recorded CRC-32. The size is credited because no bytes will be sent.
  if (record.completed_crc32) {
    const std::uint32_t crc = PELMAR_TRY(hash_whole_file());
    if (crc != *record.completed_crc32) {
      return CoreError::other("local file changed after it was uploaded: " + entry.name);
    }
    tracker->credit_bytes(entry.size);
    tracker->finish_file();
    return ok_status();
  }

  {
    const StageGuard stage = begin_upload_stage(tracker->diagnostics(), "register", 0);
    PELMAR_CHECK(register_file(client, cancel, view, entry));
  }

  std::optional<std::uint32_t> whole_crc;
  // The limit itself is excluded: 67,108,863 bytes are hashed here, while a file of exactly 64 MiB
  // is initialised without a CRC-32.
  if (entry.size < kWholeFileHashLimit) whole_crc = PELMAR_TRY(hash_whole_file());

  UploadPlan plan;
  {
    const StageGuard stage = begin_upload_stage(tracker->diagnostics(), "plan", 0);
    if (record.upload_id) {
      plan = PELMAR_TRY(reread_plan(client, cancel, target, *record.upload_id, entry.size));
    } else {
      const InitContext context{state_path, position, shared_state, cancel};
      plan = PELMAR_TRY(initialise(client, context, view, target, entry, whole_crc));
    }
  }
  std::optional<WrittenJournalLine> upload_id_line;
  // A new upload, or a reread that answers another id, needs a journal line; an unchanged id
  // writes nothing. The line is only written here, and its sync is awaited later.
  if (record.upload_id != plan.upload_id) {
    record.upload_id = plan.upload_id;
    upload_id_line = PELMAR_TRY(write_upload_journal(state_path, shared_state, position, view));
  }

  if (plan.status && is_completed_status(*plan.status)) {
    if (upload_id_line) PELMAR_CHECK(await_upload_journal(*upload_id_line));
    // A small file reuses the hash made before planning; one of 64 MiB or more is read in full
    // now.
    const std::uint32_t crc = whole_crc ? *whole_crc : PELMAR_TRY(hash_whole_file());
    PELMAR_CHECK(record_completed(crc));
    tracker->credit_bytes(entry.size);
    tracker->finish_file();
    return ok_status();
  }

  // Preparation is over: the next file may prepare while this one waits for its upload
  // id to be durable and then to send.
  preparation.reset();
  file_permit.reset();
  if (upload_id_line) PELMAR_CHECK(await_upload_journal(*upload_id_line));
  // Taken after the journal wait, so a slot is not held idle during the sync.
  std::optional<TransferSlot> slot = PELMAR_TRY(acquire_transfer_slot(client.limits().upload(), cancel));
  const FileContent content{plan, target, whole_crc, entry, identity, tracker};
  const std::uint32_t crc = PELMAR_TRY(upload_file_content(client, content, cancel, slot));
  // No credit_bytes here, unlike the two paths that send nothing. The file counts as finished only
  // once its completion is durable.
  PELMAR_CHECK(record_completed(crc));
  tracker->finish_file();
  return ok_status();
}

}  // namespace pelmar::core
