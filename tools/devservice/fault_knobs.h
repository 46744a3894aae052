#pragma once

// Fault knobs and the admin API of the development service.
//
// Everything under /__dev/ answers only loopback clients, needs no token, and is left
// out of the request counts and fault matching. Bodies are JSON objects.
//
// Faults and counts (this file):
//   POST   /__dev/faults   add one fault; answers {"id"}. Keys, all optional but "path":
//            "method"      "GET", "POST", ... (default: any)
//            "path"        request path to match; "*" matches any run of characters
//            "skip"        let this many matching requests pass first (default 0)
//            "times"       then act on this many (default 1; negative: until cleared)
//            "delayMs"     wait before answering (a stall); alone it delays the real answer
//            "status"      answer this status instead of the real answer
//            "headers"     {"Retry-After": "7", ...} added to the answer
//            "retryAfterDateSeconds"  adds Retry-After as an HTTP-date this far ahead
//            "body"        the answer's body: a string as is, any other JSON value dumped
//                          (default with "status": {"code":"INJECTED_FAULT","message":...}),
//                          e.g. {"retryAfterSeconds": 12} for a 429
//            "dropFields"  ["slug", "directUpload.checksumCrc32"]: remove these (dotted
//                          paths, a number picks a list element: "files.0.crc32"; one
//                          last, "files.1", removes that element) from the real JSON
//                          answer
//            "setFields"   {"directUpload.partSize": 1}: set these in the real answer
//            "malformed"   true: cut the answer's body in half (no longer JSON)
//            "padToBytes"  append blanks until the body has this many bytes (still JSON)
//            "chunked"     true: send a replacing body without Content-Length
//            "cursorChain" true: a replacing "body" (an object) gets a "nextCursor" never
//                          given before ("chain1", "chain2", ...): with "times": -1 a
//                          paged list that never ends
//            "bodyStallMs" with a replacing body: send the headers and the body's first
//                          half, then withhold the rest this long (or until released)
//          For object GETs (GET /storage/...) the real answer can also be served wrong:
//            "ignoreRangeFrom" N   answer a Range request whose first byte is N or more
//                          with 200 and the whole object, as a storage without ranges
//                          would (0: every Range request; a chunk size: only the
//                          ranges after the first chunk, a storage that gives up
//                          mid-file)
//            "bodyDelta"   -1 or 1: frame and send the body one byte short (the last
//                          byte missing) or one byte long (a stray byte appended)
//            "corruptAt"   N: flip every bit of the object's byte at offset N when the
//                          served body covers it
//          A wrong Content-Range is "headers": {"Content-Range": "..."}. A stall
//          ("delayMs") withholds the headers until its time is up or until
//          POST /__dev/faults/release (or clearing the faults) lets it go.
//          With "dropFields" or "setFields" the real handler answers and is then changed
//          ("status" and "headers" then override its own); otherwise "status" or "body"
//          replace the answer. Faults are tried in the order they were added.
//   DELETE /__dev/faults   remove every fault (and release every stall)
//   POST   /__dev/faults/release   let every stalled request go on now
//   GET    /__dev/stats    {"requests": {"POST /api/desktop/v1/auth/refresh": 1, ...},
//                           "answered": the same counts of requests that the routes
//                                    answered (not those a fault answered or that are
//                                    still stalled),
//                           "last": {"<METHOD path>": {"params", "authorization",
//                                    "body" (up to 64 KiB, else null), "bodyBytes"}},
//                           "faults": [{"id", "method", "path", "fired", "remaining"}]}
//   POST   /__dev/reset    clear faults, counts and recorded requests (not the state)
//
// State (admin_routes.cc):
//   POST /__dev/accounts            {email, password, plan?} -> {id}
//   POST /__dev/link/approve        {code, email}: approve a pending device link
//   POST /__dev/link/expire         {code}
//   POST /__dev/tokens/expire-access   {accessToken} or {email} -> {expired}
//   POST /__dev/tokens/revoke-refresh  {refreshToken} or {email} -> {revoked}
//   POST /__dev/upload-links        {email} -> {id, url}: an upload link of that account
//   POST /__dev/handoff             {slug, ttlSeconds?} -> {token}: a receive-link token
//                                   that opens the transfer without its password
//   POST /__dev/downloads/expire    {downloadId}: the service forgets the download
//   POST /__dev/sessions/expire     {transferId}: the watch session lapses (closed)
//   POST /__dev/incoming/seed       {email, count}: that many closed, empty incoming
//                                   packages for the account (incoming_seed.h)
//   POST /__dev/urls/expire         every presigned URL handed out so far stops working
//   GET  /__dev/settings, POST /__dev/settings {accessTtlSeconds, urlTtlSeconds,
//                                   pageSize, partSize, multipartThreshold,
//                                   checksumBinding: "query"|"header"} (any subset)
//   GET  /__dev/transfers           every transfer with its options, files and uploads
//   POST /__dev/update-files        {path, base64}: bytes served at a path under /desktop/
//                                   (the release manifest and its downloads; update_routes.h)

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace pelmar::devservice {

// How an object GET's real answer is to be served wrong (fault keys "ignoreRangeFrom",
// "bodyDelta", "corruptAt").
struct ServedBodyFault {
  std::optional<std::uint64_t> ignore_range_from;
  int body_delta = 0;  // -1, 0 or 1
  std::optional<std::uint64_t> corrupt_at;

  bool any() const { return ignore_range_from || body_delta != 0 || corrupt_at; }
};

struct Fault {
  int id = 0;
  std::string method;  // empty: any
  std::string path;    // glob
  int skip = 0;
  int times = 1;
  int fired = 0;
  int delay_ms = 0;
  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::int64_t> retry_after_date_seconds;
  std::optional<std::string> body;
  std::vector<std::string> drop_fields;
  nlohmann::json set_fields = nlohmann::json::object();
  bool malformed = false;
  std::uint64_t pad_to_bytes = 0;
  bool chunked = false;
  bool cursor_chain = false;
  int body_stall_ms = 0;
  ServedBodyFault served;

  bool mutates() const { return !drop_fields.empty() || !set_fields.empty(); }
  bool replaces() const { return !mutates() && !served.any() && (status || body); }
  bool changes_body() const { return mutates() || malformed || pad_to_bytes > 0; }
  // Whether anything is left to do once the real handler has answered.
  bool acts_after() const {
    return changes_body() || status || !headers.empty() || retry_after_date_seconds || served.any();
  }
};

// Reads a fault from its JSON description; Api 400 "INVALID_FAULT" when malformed.
core::Result<Fault> parse_fault(const nlohmann::json& spec);

// "*" matches any run of characters, everything else itself.
bool path_matches(std::string_view glob, std::string_view path);

class FaultKnobs {
 public:
  int add(Fault fault);
  // Both also release every stalled request.
  void clear_faults();
  void reset();
  void release_stalls();
  nlohmann::json stats() const;

  // The server's pre-routing hook: counts and records the request, waits, and answers
  // it when a replacing fault fires (true).
  bool before(const httplib::Request& req, httplib::Response& res);
  // The post-routing hook: changes the answer of a request whose fault mutates.
  void after(const httplib::Request& req, httplib::Response& res);
  // For a route that serves bodies itself: how the fault that fired for this request
  // wants its body served (nothing when none did).
  ServedBodyFault served_body_fault(const httplib::Request& req) const;

 private:
  std::optional<Fault> take_matching(const httplib::Request& req);
  void record(const httplib::Request& req);
  // Waits out a stall: its time, or a release, whichever comes first.
  void stall(int delay_ms);

  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int next_id_ = 1;
  std::map<std::string, std::uint64_t> counts_;
  std::map<std::string, std::uint64_t> answered_;
  std::map<std::string, nlohmann::json> last_;
  std::map<const httplib::Request*, Fault> pending_;  // mutations awaiting the answer
  std::condition_variable released_;
  std::uint64_t release_generation_ = 0;  // raised by every release
};

// Installs the knobs as the server's pre- and post-routing hooks and registers the
// /__dev/faults, /__dev/faults/release, /__dev/stats and /__dev/reset routes; the
// hooks also keep /__dev/ from anything but loopback clients.
void install_fault_knobs(httplib::Server& server, FaultKnobs& knobs);

}  // namespace pelmar::devservice
