/*
 * Carries out the requests on transfers: creating a plain one or a watch session, registering
 * files, finalizing, heartbeats and a few admin calls. The records are read and changed only
 * inside callbacks given to state.with, and a failed PELMAR_TRY or PELMAR_CHECK returns its
 * refusal from the enclosing function at once. Creation hands out a sender token, which
 * require_sender later maps back to the transfer for the sender's calls. A client that lost an
 * answer can repeat a creation with the same request id, a registration with the same file id, or
 * a finalize, and gets the earlier result.
 */
#include "transfer_service.h"

#include "auth_service.h"
#include "base/crc32.h"
#include "base/text.h"
#include "request_fields.h"

namespace pelmar::devservice {
namespace {

// Seven days when the request names no expiry, and thirty at most.
constexpr std::uint64_t kDefaultExpiryHours = 168;
constexpr std::uint64_t kMaxExpiryHours = 720;

core::CoreError options_invalid(std::string message) {
  return refusal(400, "FINALIZE_OPTIONS_INVALID", std::move(message));
}

// A rough test, not address validation: it wants text on both sides of the first @ and no
// whitespace. "a@b" passes; "@b", "a@" and "a b@c" fail.
bool looks_like_email(std::string_view text) {
  const std::size_t at = text.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
         text.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Length is counted in UTF-16 units, so a character outside the basic plane, such as most emoji,
// counts as two. An absent title passes.
core::Status check_title(const std::optional<std::string>& title) {
  if (title && core::utf16_length(*title) > 200) {
    return options_invalid("title must be at most 200 characters");
  }
  return core::ok_status();
}

// Only a password that is present is checked, in UTF-16 units: 7 are refused, 8 and 128 pass.
core::Status check_password(const std::optional<std::string>& password) {
  if (password && (core::utf16_length(*password) < 8 || core::utf16_length(*password) > 128)) {
    return options_invalid("password must be 8-128 characters");
  }
  return core::ok_status();
}

// Gives the transfer's current sender token, so a creation repeated after heartbeats receives the
// newest token, not the first.
nlohmann::json created_json(const Records& records, const Transfer& transfer) {
  return {{"transferId", transfer.id},
          {"senderToken", transfer.sender_token},
          {"slug", transfer.slug},
          {"shareUrl", share_url(records, transfer)}};
}

// Reads the expiry without testing it, so call this only once finalizing has set it.
nlohmann::json finalized_json(const Records& records, const Transfer& transfer) {
  return {{"url", share_url(records, transfer)},
          {"slug", transfer.slug},
          {"transferId", transfer.id},
          {"expiresAt", iso8601_text(*transfer.expires_at)}};
}

// Collects the whole request before the transfer is touched, so one bad field leaves the transfer
// unchanged.
struct FinalizeOptions {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> password;
  std::optional<std::string> sender_email;
  std::vector<std::string> recipients;
  std::uint64_t expires_in_hours = kDefaultExpiryHours;
};

// The first failing field decides the refusal. For the recipients and the expiry, null means the
// same as absent.
core::Result<FinalizeOptions> read_finalize_options(const nlohmann::json& body) {
  FinalizeOptions options;
  options.title = PELMAR_TRY(optional_text(body, "title"));
  options.message = PELMAR_TRY(optional_text(body, "message"));
  options.password = PELMAR_TRY(optional_text(body, "password"));
  options.sender_email = PELMAR_TRY(optional_text(body, "senderEmail"));
  PELMAR_CHECK(check_title(options.title));
  if (options.message && core::utf16_length(*options.message) > 5000) {
    return options_invalid("message must be at most 5000 characters");
  }
  PELMAR_CHECK(check_password(options.password));
  if (options.sender_email && !looks_like_email(*options.sender_email)) {
    return options_invalid("invalid sender address: " + *options.sender_email);
  }
  if (const auto it = body.find("recipientEmails"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return options_invalid("recipientEmails must be a list");
    for (const nlohmann::json& entry : *it) {
      // The type is tested first because reading a non-string entry as a string would throw. One
      // bad entry refuses the whole request.
      if (!entry.is_string() || !looks_like_email(entry.get<std::string>())) {
        return options_invalid("invalid recipient address: " + entry.dump());
      }
      options.recipients.push_back(entry.get<std::string>());
    }
  }
  if (const auto it = body.find("expiresInHours"); it != body.end() && !it->is_null()) {
    // The unsigned test rejects negative numbers, fractions and strings before the value is read;
    // 1 and 720 themselves are allowed.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 ||
        it->get<std::uint64_t>() > kMaxExpiryHours) {
      return refusal(400, "INVALID_EXPIRY", "expiresInHours must lie between 1 and 720");
    }
    options.expires_in_hours = it->get<std::uint64_t>();
  }
  return options;
}

struct WatchRequest {
  std::string creation_request_id;
  std::uint32_t grace_seconds = 0;
  std::optional<std::string> title;
  std::optional<std::string> password;
};

core::Result<WatchRequest> read_watch_request(const nlohmann::json& body) {
  WatchRequest request;
  request.creation_request_id = PELMAR_TRY(required_text(body, "creationRequestId"));
  const auto watch = body.find("watchSession");
  // Only the JSON boolean passes; the string "true" and the number 1 are refused.
  if (watch == body.end() || *watch != true) {
    return refusal(400, "INVALID_FIELD", "watchSession must be true");
  }
  const auto grace = body.find("watchGraceSeconds");
  // The grace period has no default. Its range is tested at 64 bits because the narrowing below
  // would otherwise turn 4294967356 into a valid-looking 60.
  if (grace == body.end() || !grace->is_number_unsigned() || grace->get<std::uint64_t>() < 60 ||
      grace->get<std::uint64_t>() > 900) {
    return refusal(400, "INVALID_GRACE", "watchGraceSeconds must lie between 60 and 900");
  }
  request.grace_seconds = grace->get<std::uint32_t>();
  request.title = PELMAR_TRY(optional_text(body, "title"));
  request.password = PELMAR_TRY(optional_text(body, "password"));
  PELMAR_CHECK(check_title(request.title));
  PELMAR_CHECK(check_password(request.password));
  return request;
}

// Opens the live transfer, or answers the one an earlier try of the same request made.
Answer open_watch_session(Records& records, const WatchRequest& request,
                          const std::optional<std::string>& owner,
                          const std::optional<std::string>& link_owner, TimePoint now) {
  // The earlier transfer is answered as it stands: a different title, password or grace period in
  // the repeated request is ignored.
  if (const Transfer* earlier =
          find_created_transfer(records, true, owner, link_owner, request.creation_request_id)) {
    return ok(created_json(records, *earlier));
  }
  Transfer& transfer =
      new_transfer(records, request.creation_request_id, true, owner, link_owner, now);
  transfer.grace_seconds = request.grace_seconds;
  // Creation counts as the first heartbeat, so the session has a starting point for its grace
  // period before the client sends one.
  transfer.last_heartbeat = now;
  transfer.title = request.title;
  // Only a digest is stored, so the password cannot be read back from the records.
  if (request.password) transfer.password = SecretDigest::of(*request.password);
  return ok(created_json(records, transfer));
}

}  // namespace

core::Result<Transfer*> require_sender(Records& records, std::string_view bearer,
                                       std::optional<std::string_view> path_transfer_id,
                                       TimePoint now) {
  const auto it = records.sender_tokens.find(std::string(bearer));
  if (bearer.empty() || it == records.sender_tokens.end()) {
    return refusal(401, "INVALID_SENDER_TOKEN", "The sender token is invalid.");
  }
  if (path_transfer_id && *path_transfer_id != it->second) {
    return refusal(403, "TRANSFER_MISMATCH", "The sender token belongs to another transfer.");
  }
  // Throws if the id is unknown, so a transfer must not be removed while a token still maps to it.
  Transfer& transfer = records.transfers.at(it->second);
  if (transfer_expired(transfer, now)) {
    return refusal(410, "TRANSFER_EXPIRED", "Transfer expired");
  }
  // Runs before the transfer is handed out, so that callers test its state only after an idle
  // watch session has been dealt with.
  lapse_idle_watch(transfer, now);
  return &transfer;
}

Answer create_transfer(ServiceState& state, std::string_view bearer, const nlohmann::json& body) {
  const std::string request_id = PELMAR_TRY(required_text(body, "creationRequestId"));
  return state.with([&](Records& records) -> Answer {
    const TimePoint now = Clock::now();
    const Account* account = PELMAR_TRY(require_account(records, bearer, now));
    // A repeated creationRequestId from the same account answers the transfer made the first time
    // instead of opening a second one. The false flag restricts the lookup to plain transfers.
    if (const Transfer* earlier =
            find_created_transfer(records, false, account->id, std::nullopt, request_id)) {
      return ok(created_json(records, *earlier));
    }
    return ok(created_json(
        records, new_transfer(records, request_id, false, account->id, std::nullopt, now)));
  });
}

Answer register_file(ServiceState& state, std::string_view bearer, std::string_view transfer_id,
                     const nlohmann::json& body) {
  const std::string name = PELMAR_TRY(required_text(body, "name"));
  const std::uint64_t size = PELMAR_TRY(required_size(body, "size"));
  std::optional<std::string> file_id = PELMAR_TRY(optional_text(body, "fileId"));
  if (!is_valid_upload_name(name)) {
    return refusal(400, "INVALID_FILE_NAME", "invalid upload name: " + name);
  }
  // An empty fileId is treated like an absent one, so the file gets a random id below.
  if (file_id && file_id->empty()) file_id.reset();
  return state.with([&](Records& records) -> Answer {
    Transfer* transfer = PELMAR_TRY(require_sender(records, bearer, transfer_id, Clock::now()));
    // Known ids are looked up before the check that the transfer is open, so a repeated
    // registration still gets its answer after the transfer has closed.
    if (const StoredFile* file = file_id ? find_file(*transfer, *file_id) : nullptr) {
      // The same id must describe the same file: registered with size 10 and sent again with size
      // 12, it is refused with 409.
      if (file->name != name || file->size != size) {
        return refusal(409, "FILE_ID_CONFLICT", "file " + *file_id + " was registered otherwise");
      }
      return ok({{"fileId", file->file_id}});
    }
    PELMAR_CHECK(check_open_for_files(*transfer));
    // The new file starts without a checksum. A generated id is known to the client only through
    // this answer, so a client that wants to repeat the call has to choose the id itself.
    const StoredFile& file =
        add_file(*transfer, {file_id.value_or(random_token("fi_", 12)), name, size, std::nullopt});
    return ok({{"fileId", file.file_id}});
  });
}

Answer finalize_transfer(ServiceState& state, std::string_view bearer, std::string_view transfer_id,
                         const nlohmann::json& body) {
  return state.with([&](Records& records) -> Answer {
    const TimePoint now = Clock::now();
    Transfer* transfer = PELMAR_TRY(require_sender(records, bearer, transfer_id, now));
    // A repeated finalize (the first answer was lost) answers the same link.
    if (transfer->finalized) return ok(finalized_json(records, *transfer));
    // Read only after the test for a repeat, so a repeated finalize is answered even if its
    // options are invalid or differ; the first ones stay in force.
    FinalizeOptions options = PELMAR_TRY(read_finalize_options(body));
    if (transfer->files.empty()) return refusal(400, "NO_FILES", "the transfer has no files");
    // With 2 of 3 files completed, the request is refused and can be sent again later, since
    // nothing has been changed yet.
    if (transfer->completed_files < transfer->files.size()) {
      return refusal(409, "UPLOADS_INCOMPLETE", "every file must be uploaded before finalizing");
    }
    transfer->finalized = true;
    // Finalizing also ends a watch session: later heartbeats are refused as closed.
    transfer->closed = true;
    // Title, message, sender and recipients are replaced even when the request leaves them out,
    // which clears a title given when the session was created. The password differs: without a new
    // one, the earlier one stays.
    transfer->title = std::move(options.title);
    transfer->message = std::move(options.message);
    transfer->sender_email = std::move(options.sender_email);
    transfer->recipient_emails = std::move(options.recipients);
    if (options.password) transfer->password = SecretDigest::of(*options.password);
    // The lifetime runs from finalizing, not from creation, so a long upload does not shorten it.
    transfer->expires_at = now + std::chrono::hours(options.expires_in_hours);
    return ok(finalized_json(records, *transfer));
  });
}

Answer create_watch_session(ServiceState& state, std::string_view bearer,
                            const nlohmann::json& body) {
  // The body is checked before the account, so a malformed request gets its 400 even with a bad
  // bearer token.
  const WatchRequest request = PELMAR_TRY(read_watch_request(body));
  return state.with([&](Records& records) -> Answer {
    const TimePoint now = Clock::now();
    const Account* account = PELMAR_TRY(require_account(records, bearer, now));
    return open_watch_session(records, request, account->id, std::nullopt, now);
  });
}

Answer create_link_watch_session(ServiceState& state, std::string_view link_id,
                                 const nlohmann::json& body) {
  const WatchRequest request = PELMAR_TRY(read_watch_request(body));
  return state.with([&](Records& records) -> Answer {
    // Ids are looked up in lower case, so the capitalisation of a typed link does not matter. No
    // bearer token is asked for: knowing the link id is enough.
    const auto link = records.upload_links.find(core::ascii_lower(link_id));
    if (link == records.upload_links.end()) {
      return refusal(404, "UPLOAD_LINK_NOT_FOUND", "This upload link does not exist.");
    }
    // The link's account is passed as link owner and the owner stays empty, which keeps these
    // sessions apart from those the account opened itself.
    return open_watch_session(records, request, std::nullopt, link->second, Clock::now());
  });
}

Answer session_action(ServiceState& state, std::string_view bearer, std::string_view transfer_id,
                      const nlohmann::json& body) {
  const std::string action = PELMAR_TRY(required_text(body, "action"));
  return state.with([&](Records& records) -> Answer {
    const TimePoint now = Clock::now();
    Transfer* transfer = PELMAR_TRY(require_sender(records, bearer, transfer_id, now));
    if (!transfer->watch) {
      return refusal(409, "NOT_A_WATCH_SESSION", "this transfer is no watch session");
    }
    // Handled before the closed test below, so closing twice gives the same answer both times.
    if (action == "close") {
      transfer->closed = true;
      return ok({{"status", "closed"}});
    }
    if (action != "heartbeat") return refusal(400, "INVALID_ACTION", "unknown action: " + action);
    // A heartbeat cannot reopen a session that was closed, finalized or ended by the admin call.
    if (transfer->closed) return refusal(410, "SESSION_CLOSED", "the watch session has ended");
    transfer->last_heartbeat = now;
    // Every heartbeat hands out a fresh sender token; earlier ones keep working, so
    // requests already under way with them are not refused.
    transfer->sender_token = random_token("st_", 24);
    records.sender_tokens.emplace(transfer->sender_token, transfer->id);
    // The expiry is the deadline for the next heartbeat, not the transfer's own: with a grace
    // period of 60 seconds, a heartbeat at 12:00:00 answers 12:01:00.
    return ok({{"status", "active"},
               {"senderToken", transfer->sender_token},
               {"expiresAt", iso8601_text(now + std::chrono::seconds(transfer->grace_seconds))}});
  });
}

Answer admin_create_upload_link(ServiceState& state, const nlohmann::json& body) {
  const std::string email = PELMAR_TRY(required_text(body, "email"));
  return state.with([&](Records& records) -> Answer {
    const Account* account = find_account_by_email(records, email);
    if (account == nullptr) return refusal(404, "ACCOUNT_NOT_FOUND", "no account " + email);
    const std::string id = random_token("", 24);  // 48 hexadecimal digits
    // The link stores the account's id rather than its email, and sessions opened through it use
    // that id as link owner.
    records.upload_links.emplace(id, account->id);
    return ok({{"id", id}, {"url", records.origin + "/u/" + id}});
  });
}

// Ends a watch session at once, without waiting out its grace period; the client learns of it when
// its next heartbeat gets a 410. A plain transfer is answered as not found.
Answer admin_expire_watch_session(ServiceState& state, const nlohmann::json& body) {
  const std::string id = PELMAR_TRY(required_text(body, "transferId"));
  return state.with([&](Records& records) -> Answer {
    const auto it = records.transfers.find(id);
    if (it == records.transfers.end() || !it->second.watch) {
      return refusal(404, "TRANSFER_NOT_FOUND", "no watch session " + id);
    }
    it->second.closed = true;
    return ok({{"ok", true}});
  });
}

// Shows the records as they stand: unlike require_sender, it does not run the idle check on watch
// sessions first.
Answer admin_list_transfers(ServiceState& state) {
  return state.with([&](Records& records) -> Answer {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, t] : records.transfers) {
      nlohmann::json files = nlohmann::json::array();
      for (const StoredFile& f : t.files) {
        files.push_back({{"fileId", f.file_id},
                         {"name", f.name},
                         {"size", f.size},
                         {"crc32", f.crc32 ? nlohmann::json(core::crc32_hex(*f.crc32)) : nullptr}});
      }
      nlohmann::json uploads = nlohmann::json::array();
      for (const std::string& upload_id : t.upload_ids) {
        // Throws if an id is missing, so an upload listed by a transfer must stay in the records.
        const Upload& u = records.uploads.at(upload_id);
        const char* state_text = u.state == UploadState::Pending     ? "pending"
                                 : u.state == UploadState::Completed ? "completed"
                                                                     : "aborted";
        uploads.push_back({{"uploadId", upload_id},
                           {"fileId", u.file_id},
                           {"state", state_text},
                           {"mode", u.layout.single_put ? "s3_single_put" : "s3_multipart"}});
      }
      // Writes an unset value as null, so the key is present in each entry and a test can tell
      // unset from empty.
      auto optional = [](const std::optional<std::string>& v) -> nlohmann::json {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
      };
      // For the password, only whether one is set is reported, not its digest.
      list.push_back({{"transferId", id},
                      {"slug", t.slug},
                      {"watch", t.watch},
                      {"closed", t.closed},
                      {"finalized", t.finalized},
                      {"title", optional(t.title)},
                      {"message", optional(t.message)},
                      {"senderEmail", optional(t.sender_email)},
                      {"recipientEmails", t.recipient_emails},
                      {"hasPassword", t.password.has_value()},
                      {"expiresAt", t.expires_at ? nlohmann::json(iso8601_text(*t.expires_at))
                                                 : nlohmann::json(nullptr)},
                      {"files", files},
                      {"uploads", uploads}});
    }
    return ok({{"transfers", list}});
  });
}

}  // namespace pelmar::devservice
