// The page's whole script: the shell (frame, start-up, events, formats), the message
// tables, and the Send, Receive and Settings screens. It talks to the program only
// through the native bridge that the window injects before the page loads.

const APP_VERSION = "@PELMAR_VERSION@";
const DEFAULT_SERVER_URL = "@PELMAR_DEFAULT_SERVER_URL@";

const THEME_KEY = "pelmar.theme";
const SELECTION_KEY = "pelmar.send.selectedPaths";
const RECEIVE_FOLDER_KEY = "pelmar.receive.folder";

// ---------------------------------------------------------------------------
// Native bridge

const bridge = window.__PELMAR_BRIDGE__;

function invoke(cmd, args = {}) {
  if (!bridge) return Promise.reject("the native bridge is missing");
  return bridge.invoke(cmd, args);
}

function listen(event_name, handler) {
  if (!bridge) return Promise.reject("the native bridge is missing");
  return bridge.listen(event_name, handler);
}

// ---------------------------------------------------------------------------
// Elements and local storage

function require_element(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing element #${id}`);
  return element;
}

function set_shown(element, shown) {
  element.classList.toggle("hidden", !shown);
}

// Local storage can be unavailable (private modes, quota); the page then simply
// forgets between runs.
function store_get(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}
function store_set(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* not kept */ }
}
function store_remove(key) {
  try { window.localStorage.removeItem(key); } catch { /* not kept */ }
}

const $ = require_element;

// Enter in a field presses the button that submits it; a disabled button (its call
// still running) ignores the press.
function submit_on_enter(fields, button) {
  for (const field of fields) {
    field.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      button.click();
    });
  }
}

// ---------------------------------------------------------------------------
// Number and time formats

function format_size(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "–";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = value >= 100 || unit === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${number} ${units[unit]}`;
}

function format_speed(bytes_per_second) {
  return typeof bytes_per_second === "number" && bytes_per_second > 0
    ? `${format_size(bytes_per_second)}/s` : "";
}

function format_eta(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return `${Math.max(1, Math.ceil(seconds))}s left`;
  if (seconds < 3600) return `${Math.ceil(seconds / 60)}m left`;
  let hours = Math.floor(seconds / 3600);
  let minutes = Math.ceil((seconds - hours * 3600) / 60);
  // Rounding the minutes up can make a whole hour: carry it.
  if (minutes === 60) {
    hours += 1;
    minutes = 0;
  }
  return minutes ? `${hours}h ${minutes}m left` : `${hours}h left`;
}

function has_value(value) {
  return value !== null && value !== undefined;
}

function progress_detail(event) {
  if (event.phase === "preparing") return "Preparing";
  if (event.phase === "verifying") return "Checking files";
  if (event.phase === "finalizing") return "Finalizing";
  const parts = [format_speed(event.speedBps)];
  if (has_value(event.etaSeconds)) parts.push(format_eta(event.etaSeconds));
  return parts.filter(Boolean).join(" · ");
}

// The numbers of a progress card, shared by the Send and Receive screens.
function render_progress_card(card, event) {
  const total = event.totalBytes;
  const p = total > 0 ? Math.min(100, (event.doneBytes * 100) / total) : 0;
  card.bar.style.width = `${p.toFixed(1)}%`;
  card.track.setAttribute("aria-valuenow", p.toFixed(1));
  card.pct.textContent =
    `${Math.round(p)}% · ${format_size(event.doneBytes)} of ${format_size(total)}`;
  card.speed.textContent = progress_detail(event);
}

function reset_progress_card(card) {
  card.bar.style.width = "0%";
  card.track.setAttribute("aria-valuenow", "0");
  card.pct.textContent = "0%";
  card.speed.textContent = "";
  card.file.textContent = "";
}

// ---------------------------------------------------------------------------
// Message mapping and plan tables

function error_text(value) {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  return String(value);
}

function contains_any(lower, needles) {
  return needles.some((needle) => lower.includes(needle));
}

function is_session_ended(value) {
  return contains_any(error_text(value).toLowerCase(),
    ["unauthenticated", "not signed in", "sign_in_required"]);
}

const DESTINATION_MESSAGES = [
  [["incoming checkpoint", "invalid saved package folder"],
    "The saved download progress cannot be safely resumed. Choose a new empty destination folder to download the package again. Keep the existing files until the new download finishes."],
  [["unsafe incoming download lock", "download lock cannot be a symbolic link"],
    "The destination contains an invalid download lock file. Choose a new empty folder to download again. Do not delete lock files while another download is running."],
  [["read-only file system", "write protected", "write-protected"],
    "The download destination is read-only. Choose a writable folder or drive."],
  [["permission denied", "access is denied", "access denied", "operation not permitted"],
    "Your system denied access to the download destination. Select the folder again and check the app’s access to that drive in your system privacy settings, or choose another folder."],
  [["no space left", "disk full", "not enough space"],
    "The destination drive does not have enough free space. Free up space or choose another drive, then retry."],
  [["no such device", "device not configured", "device is not ready"],
    "The destination drive is unavailable. Reconnect or mount it, then select the download folder again."],
  [["no such file or directory", "path does not exist", "cannot find the path", "cannot find the file"],
    "A local folder or temporary download file could not be found. The drive may have disconnected, or the folder may have moved or been removed. Reopen the drive and select an existing download folder again."],
  [["input/output error", "i/o device error"],
    "The system could not read or write download data on the destination drive. Check the drive and its connection, or choose another destination."],
  [["package folder changed"],
    "The saved package folder was replaced or is no longer a safe download destination. Select a new empty folder and retry."],
  [["active incoming download"],
    "Another incoming download is using this destination. Wait for it to stop, or choose another folder."],
  [["cannot lock the incoming download destination"],
    "The drive could not lock this download folder for safe use. Try another destination or a local drive. A leftover lock file alone does not mean a download is running."],
  [["cannot save files without the risk of replacing"],
    "The destination drive cannot save files without the risk of replacing existing ones. Choose a folder on another drive."],
];

const STORAGE_LIMIT_MARKER = "STORAGE_LIMIT:";

// The service's own storage sentence follows its marker; without one the fixed
// sentence stands.
function storage_limit_message(text) {
  const at = text.indexOf(STORAGE_LIMIT_MARKER);
  const own = at < 0 ? "" : text.slice(at + STORAGE_LIMIT_MARKER.length).trim();
  return own || "Not enough storage. Delete an active transfer to send more.";
}

// Each row: what the lower-cased text may contain (or a test), and the message (or a
// function of the original text).
const GENERAL_MESSAGES = [
  [["upload options differ from a transfer whose finalization may already have succeeded"],
    "We found an unfinished send with different details. Use the original details to finish it."],
  [["these files are already being uploaded by another pelmar process"],
    "These files are already being sent in another pelmar app or command."],
  [["transfer task is already registered"], "This transfer is already running."],
  [["account change or update"], "Wait for your account change or update to finish, then try again."],
  [["transfers are still stopping"], "Transfers are still stopping. Wait for them to finish, then try again."],
  [["too many active transfers"], "Too many transfers are running. Wait for one to finish."],
  [["account_acknowledgement_required"],
    "Review the updated Terms and confirm business use and age 18+ on the website before sending. No payment is required."],
  [["storage_limit", "quota_exceeded"], storage_limit_message],
  [["file_too_large"], "One of these files is too large for your plan."],
  [["transfer_too_large"], "This transfer is too large for your plan."],
  [["a transfer can contain at most"], "Choose fewer files and try again."],
  [["upload directory nesting exceeds"], "Choose a folder with fewer nested folders and try again."],
  [["upload path is longer than"], "Shorten the file or folder names and try again."],
  [["upload path is not valid unicode"], "Rename the affected file or folder and try again."],
  [["title must be at most"], "Shorten the title to 200 characters or fewer."],
  [["message must be at most"], "Shorten the message to 5,000 characters or fewer."],
  [["password must be 8-128 characters"], "Use a password between 8 and 128 characters."],
  [["no files selected"], "Choose at least one file or folder."],
  [["selected upload roots cannot be symlinks", "must remain a regular file and cannot be a symlink"],
    "Choose the original file or folder instead of a shortcut."],
  [["upload source must be a regular file or directory"],
    "Choose a file or folder from your drive, not a shortcut or special item."],
  [["too_many_files", "too many files in one download plan"], "This action includes too many files."],
  [["invalid credentials"], "Check your email and password and try again."],
  [["invalid_password", "wrong password"], "Check the password and try again."],
  [["invalid or expired download id"], "This download session ended. Open the original link again."],
  [["transfer not found"], "That transfer is no longer available. Check the original link."],
  [["link code expired", "transfer expired"], "That link or sign-in request has expired."],
  [is_session_ended, "Your session ended. Sign in again."],
  [["permission", "access denied"], "pelmar can’t use that folder. Choose another one."],
  [["no space", "disk full"], "There isn’t enough space in that folder."],
  [["changed after", "file changed"], "A selected file changed. Select it again."],
  [["rate_limit", "rate limit", "too many requests", "too many attempts"],
    "Too many attempts. Try again in a moment."],
  [["doesn’t look like a pelmar link", "doesn't look like a pelmar link"], "That link doesn’t look right."],
  [["path does not exist", "no such file or directory"], "That file or folder is no longer available."],
  [["invalid server url"], `Enter a full address, such as ${DEFAULT_SERVER_URL}.`],
  [["network error", "failed to fetch", "couldn’t connect", "couldn't connect", "timed out", "timeout", "offline"],
    "We couldn’t reach pelmar. Check your connection and try again."],
];

const DEFAULT_MESSAGE = "We couldn’t complete that action.";

function row_matches(test, text, lower) {
  return typeof test === "function" ? test(text) : contains_any(lower, test);
}

function destination_error(text, destination) {
  const lower = text.toLowerCase();
  const row = DESTINATION_MESSAGES.find(([test]) => row_matches(test, text, lower));
  if (!row) return null;
  return destination ? `${row[1]}\n\nSelected destination: ${destination}` : row[1];
}

function friendly_error(value, context) {
  const text = error_text(value);
  console.error("[pelmar] operation failed", value);
  if (context === "download") {
    const message = destination_error(text, receive.destination);
    if (message) return message;
  }
  const lower = text.toLowerCase();
  const row = GENERAL_MESSAGES.find(([test]) => row_matches(test, text, lower));
  if (!row) return DEFAULT_MESSAGE;
  return typeof row[1] === "function" ? row[1](text) : row[1];
}

const EXPIRY_CHOICES = {
  FREE: [24, 72, 168, 336],
  PLUS: [24, 72, 168, 336],
  PRO: [24, 72, 168, 336, 720, 1440],
};
const DEFAULT_EXPIRY_HOURS = { FREE: 24, PLUS: 72, PRO: 72 };
const PLAN_CAPABILITIES = {
  FREE: ["Send up to 50 GB", "Links last up to 14 days", "Password protection included"],
  PLUS: ["Files must fit available storage", "Links last up to 14 days", "Request links and automation"],
  PRO: ["Files up to 5 TB, within available storage", "Links last up to 60 days", "Custom branding",
    "Request links and automation"],
};
const TIER_NAMES = { FREE: "Free", PLUS: "Plus", PRO: "Pro" };

function plan_tier(status) {
  if (!status.loggedIn) return null;
  const plan = (status.user?.plan || "FREE").toUpperCase();
  if (plan !== "PRO") return "FREE";
  return status.user?.subscriptionPlan === "PLUS" ? "PLUS" : "PRO";
}

function format_link_life(hours) {
  const days = hours / 24;
  return days === 1 ? "1 day" : `${days} days`;
}

// ---------------------------------------------------------------------------
// Shell state

let page_status = { serverUrl: DEFAULT_SERVER_URL, loggedIn: false, user: null };
const status_tasks = new Map();
let theme_choice = "light";

const shell = {
  nav: $("nav-tabs"),
  tab_send: $("tab-send"),
  tab_receive: $("tab-receive"),
  tabs: Array.from(document.querySelectorAll(".tab")),
  screens: Array.from(document.querySelectorAll("section.screen")),
  strip: $("transfer-status"),
  strip_text: $("transfer-status-text"),
  theme_toggle: $("theme-toggle"),
  legal_error: $("legal-error"),
};

function show_screen(requested) {
  const name = requested === "send" && !page_status.loggedIn ? "receive" : requested;
  for (const tab of shell.tabs) {
    const on = (tab.dataset.screen || "send") === name;
    tab.classList.toggle("active", on);
    if (tab.getAttribute("role") === "tab") tab.setAttribute("aria-selected", String(on));
    else tab.setAttribute("aria-pressed", String(on));
  }
  for (const screen of shell.screens) screen.classList.toggle("active", screen.id === `screen-${name}`);
  update_nav_frame();
  if (name === "account") reload_account_status();
}

function shown_screen_id() {
  return document.querySelector("section.screen.active")?.id ?? "";
}

function update_nav_frame() {
  const signed_in = page_status.loggedIn;
  shell.nav.hidden = !signed_in && shown_screen_id() !== "screen-account";
  shell.nav.classList.toggle("signed-out", !signed_in);
  shell.nav.setAttribute("role", signed_in ? "tablist" : "navigation");
  if (signed_in) {
    shell.tab_receive.setAttribute("role", "tab");
    shell.tab_receive.removeAttribute("aria-pressed");
    shell.tab_receive.setAttribute("aria-selected",
      String(shell.tab_receive.classList.contains("active")));
  } else {
    shell.tab_receive.setAttribute("role", "button");
    shell.tab_receive.removeAttribute("aria-selected");
  }
}

function apply_config_view(view) {
  page_status = view;
  update_nav_frame();
  set_shown(send.watch_card, view.loggedIn && (view.user?.plan === "FREE" || view.user?.plan === "PRO"));
  set_shown(shell.tab_send, view.loggedIn);
  if (!view.loggedIn && shown_screen_id() === "screen-send") show_screen("receive");
  update_receive_signin_hint();
  refresh_incoming(false);
  render_account_card();
  const warning = view.credentialWarning || "";
  settings.credential_warning.textContent = warning;
  set_shown(settings.credential_warning, warning !== "");
  update_tier_hint();
  settings.server_url.value = view.serverUrl ?? "";
}

async function reload_account_status() {
  try {
    apply_config_view(await invoke("account_status"));
  } catch {
    // The status shown stays as it was; a later refresh tries again.
  }
}

// Goes on unless the answer is exactly false; a failed question counts as "no", so
// the caller's handler does nothing further.
async function confirm_action(action) {
  try {
    return (await invoke("confirm_active_action", { action })) !== false;
  } catch (error) {
    console.error("[pelmar] operation failed", error);
    return false;
  }
}

async function copy_text(text, field) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    if (!field) return false;
    field.focus();
    field.select();
    try { return document.execCommand("copy"); } catch { return false; }
  }
}

// ---------------------------------------------------------------------------
// Status strip

function strip_label(event) {
  if (event.phase === "preparing") return "Preparing";
  if (event.phase === "verifying") return "Verifying";
  if (event.phase === "watching") return "Watching for files";
  return event.kind === "upload" ? "Uploading" : "Downloading";
}

function update_status_strip(event) {
  if (["done", "error", "cancelled"].includes(event.phase)) status_tasks.delete(event.taskId);
  else status_tasks.set(event.taskId, event);
  set_shown(shell.strip, status_tasks.size > 0);
  if (status_tasks.size === 0) return;
  const first = status_tasks.values().next().value;
  const pieces = [strip_label(first), (first.currentFile ?? "").split(/[/\\]/).pop()];
  if (first.totalBytes > 0) {
    pieces.push(`${Math.min(100, Math.floor((first.doneBytes * 100) / first.totalBytes))}%`);
  }
  if (has_value(first.etaSeconds)) pieces.push(format_eta(first.etaSeconds));
  if (status_tasks.size > 1) pieces.push(`${status_tasks.size} active`);
  shell.strip_text.textContent = pieces.filter(Boolean).join(" · ");
}

shell.strip.addEventListener("click", () => {
  const first = status_tasks.values().next().value;
  if (first) show_screen(first.kind === "upload" ? "send" : "receive");
});

function dispatch_progress(message) {
  const event = message.payload;
  update_status_strip(event);
  if (event.kind === "upload") on_send_progress(event);
  else on_receive_progress(event);
}

// ---------------------------------------------------------------------------
// Theme

const dark_scheme = window.matchMedia("(prefers-color-scheme: dark)");

function apply_theme(choice) {
  theme_choice = choice;
  const theme = choice === "system" ? (dark_scheme.matches ? "dark" : "light") : choice;
  document.documentElement.dataset.theme = theme;
  store_set(THEME_KEY, choice);
  shell.theme_toggle.value = choice;
}

// ---------------------------------------------------------------------------
// Service pages

function service_url(path) {
  try {
    return new URL(path, page_status.serverUrl).href;
  } catch {
    return null;
  }
}

async function open_service_page(path) {
  const url = service_url(path);
  if (!url) return;
  try {
    await invoke("open_url", { url });
  } catch (error) {
    shell.legal_error.textContent = friendly_error(error);
    set_shown(shell.legal_error, true);
  }
}

async function open_legal_page(path) {
  set_shown(shell.legal_error, false);
  const url = service_url(path);
  try {
    if (!url) throw new Error(`no base address for ${path}`);
    await invoke("open_url", { url });
  } catch {
    shell.legal_error.textContent =
      "Couldn’t open your browser. Open the website to read the legal information.";
    set_shown(shell.legal_error, true);
  }
}

for (const [id, path] of [["btn-signin-privacy", "/privacy"], ["btn-signin-terms", "/terms"],
  ["btn-review-terms", "/account/acknowledge"], ["btn-account-storage", "/dashboard/settings"]]) {
  $(id).addEventListener("click", () => open_service_page(path));
}
for (const [id, path] of [["btn-terms", "/terms"], ["btn-privacy", "/privacy"], ["btn-imprint", "/imprint"]]) {
  $(id).addEventListener("click", () => open_legal_page(path));
}

// ---------------------------------------------------------------------------
// Send screen

const send = {
  idle: $("send-idle"),
  progress: $("send-progress"),
  done: $("send-done"),
  error: $("send-error"),
  dropzone: $("dropzone"),
  browse_files: $("btn-browse-files"),
  browse_folder: $("btn-browse-folder"),
  file_list: $("send-file-list"),
  total: $("send-total"),
  resume_hint: $("send-resume-hint"),
  title: $("send-title"),
  message: $("send-message"),
  expiry: $("send-expiry"),
  password: $("send-password"),
  tier_hint: $("send-tier-hint"),
  send_button: $("btn-send"),
  card: {
    track: $("send-progress-track"),
    bar: $("send-bar"),
    pct: $("send-progress-pct"),
    speed: $("send-progress-speed"),
    file: $("send-progress-file"),
  },
  done_life: $("send-done-life"),
  link: $("send-link"),
  copy: $("btn-copy-link"),
  error_text: $("send-error-text"),
  review_terms: $("btn-review-terms"),
  watch_card: $("watch-card"),
  watch_title: $("watch-title"),
  watch_link: $("watch-link"),
  watch_password: $("watch-password"),
  watch_grace: $("watch-grace"),
  watch_folder_line: $("watch-folder"),
  watch_folder_button: $("btn-watch-folder"),
  watch_start: $("btn-watch-start"),
  watch_stop: $("btn-watch-stop"),
  watch_status: $("watch-status"),
  selection: [],
  task_id: null,
  // Set from the press until the start command answers, so a second press starts nothing.
  starting: false,
  last_lifetime: null,
  watch_folder: null,
  watch_task_id: null,
  watch_starting: false,
};

function show_send_card(name) {
  for (const [card, element] of [["idle", send.idle], ["progress", send.progress],
    ["done", send.done], ["error", send.error]]) {
    set_shown(element, card === name);
  }
}

function render_selection() {
  send.file_list.replaceChildren(...send.selection.map((entry) => {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.className = "f-name";
    name.textContent = entry.isDir
      ? `${entry.label}/ (${entry.fileCount} ${entry.fileCount === 1 ? "file" : "files"})`
      : entry.label;
    name.title = entry.path;
    const size = document.createElement("span");
    size.className = "f-size";
    size.textContent = format_size(entry.totalBytes);
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "f-remove";
    remove.textContent = "×";
    remove.title = "Remove";
    remove.addEventListener("click", () => {
      send.selection = send.selection.filter((other) => other !== entry);
      set_shown(send.resume_hint, false);
      render_selection();
    });
    item.append(name, size, remove);
    return item;
  }));
  if (send.selection.length > 0) {
    const files = send.selection.reduce((sum, entry) => sum + entry.fileCount, 0);
    const bytes = send.selection.reduce((sum, entry) => sum + entry.totalBytes, 0);
    send.total.textContent =
      `${files} ${files === 1 ? "file" : "files"}, ${format_size(bytes)} total`;
  } else {
    send.total.textContent = "";
  }
  send.send_button.disabled = send.selection.length === 0;
  store_set(SELECTION_KEY, JSON.stringify(send.selection.map((entry) => entry.path)));
}

function show_send_failure(error) {
  send.error_text.textContent = friendly_error(error);
  set_shown(send.review_terms, error_text(error).toLowerCase().includes("account_acknowledgement_required"));
  show_send_card("error");
}

async function add_selection_paths(paths) {
  const fresh = paths.filter((path) => !send.selection.some((entry) => entry.path === path));
  if (fresh.length === 0) return;
  try {
    const summaries = await invoke("stat_paths", { paths: fresh });
    send.selection.push(...summaries);
    render_selection();
  } catch (error) {
    show_send_failure(error);
  }
}

async function pick_and_add(command) {
  let paths;
  try {
    paths = await invoke(command);
  } catch {
    return;
  }
  if (Array.isArray(paths)) await add_selection_paths(paths);
}

send.browse_files.addEventListener("click", () => pick_and_add("pick_files"));
send.browse_folder.addEventListener("click", () => pick_and_add("pick_folder_to_send"));

async function start_send() {
  if (send.selection.length === 0 || send.task_id || send.starting) return;
  const job = { paths: send.selection.map((entry) => entry.path) };
  const title = send.title.value.trim();
  if (title) job.title = title;
  const message = send.message.value.trim();
  if (message) job.message = message;
  if (send.password.value) job.password = send.password.value;
  const hours = Number(send.expiry.value);
  if (hours && !Number.isNaN(hours)) job.expiresInHours = hours;
  job.recipientEmails = [];
  send.last_lifetime = job.expiresInHours ?? null;
  send.starting = true;
  try {
    send.task_id = await invoke("start_upload", { job });
    reset_progress_card(send.card);
    show_send_card("progress");
  } catch (error) {
    show_send_failure(error);
    if (is_session_ended(error)) reload_account_status();
  } finally {
    send.starting = false;
  }
}

send.send_button.addEventListener("click", start_send);
$("btn-send-retry").addEventListener("click", start_send);
$("btn-send-back").addEventListener("click", () => show_send_card("idle"));

$("btn-send-cancel").addEventListener("click", async () => {
  if (!send.task_id) return;
  const task_id = send.task_id;
  if (!(await confirm_action("stop-send"))) return;
  try {
    await invoke("cancel_task", { taskId: task_id });
  } catch {
    // The task's own terminal event tells how it ended.
  }
});

function send_file_line(event) {
  if (event.phase === "finalizing") return "Finishing…";
  if (event.phase === "verifying") return "Checking your files…";
  const name = event.currentFile ?? "";
  if (event.fileCount > 1 && event.phase === "transferring") {
    return `${name} (${Math.min(event.filesDone + 1, event.fileCount)}/${event.fileCount})`;
  }
  return name;
}

function on_send_progress(event) {
  if (send.watch_task_id && event.taskId === send.watch_task_id) {
    on_watch_progress(event);
    return;
  }
  if (!send.task_id || event.taskId !== send.task_id) return;
  switch (event.phase) {
    case "done": {
      store_remove(SELECTION_KEY);
      send.link.value = event.link ?? "";
      const hours = send.last_lifetime ?? DEFAULT_EXPIRY_HOURS[plan_tier(page_status) ?? "FREE"];
      send.done_life.textContent = `Link lasts ${format_link_life(hours)}.`;
      show_send_card("done");
      send.task_id = null;
      break;
    }
    case "error":
      show_send_failure(event.error ?? "upload failed");
      send.task_id = null;
      if (is_session_ended(event.error ?? "upload failed")) reload_account_status();
      break;
    case "cancelled":
      show_send_card("idle");
      send.task_id = null;
      break;
    default:
      render_progress_card(send.card, event);
      send.card.file.textContent = send_file_line(event);
  }
}

send.copy.addEventListener("click", async () => {
  const copied = await copy_text(send.link.value, send.link);
  send.copy.textContent = copied ? "Copied!" : "Couldn’t copy";
  setTimeout(() => { send.copy.textContent = "Copy"; }, 1600);
});

$("btn-send-again").addEventListener("click", () => {
  send.selection = [];
  send.title.value = "";
  send.message.value = "";
  send.password.value = "";
  fill_expiry_choices(plan_tier(page_status), true);
  set_shown(send.resume_hint, false);
  render_selection();
  show_send_card("idle");
});

function fill_expiry_choices(tier, reset) {
  const noted = Number(send.expiry.value);
  const choices = tier ? EXPIRY_CHOICES[tier] : [];
  send.expiry.replaceChildren(...choices.map((hours) => new Option(format_link_life(hours), String(hours))));
  if (tier) {
    const keep = !reset && choices.includes(noted);
    send.expiry.value = String(keep ? noted : DEFAULT_EXPIRY_HOURS[tier]);
  }
}

const TIER_HINTS = {
  PRO: "Pro · files must fit available storage · links last up to 60 days",
  PLUS: "Plus · files must fit available storage · links last up to 14 days",
  FREE: "Free account · up to 50 GB · links last up to 14 days",
};

function update_tier_hint() {
  const tier = plan_tier(page_status);
  fill_expiry_choices(tier, false);
  send.tier_hint.textContent = tier ? TIER_HINTS[tier] : "Sign in to send files from the app.";
}

// Watch folder

function update_watch_buttons() {
  const running = Boolean(send.watch_task_id);
  send.watch_folder_button.disabled = running;
  send.watch_start.disabled = !send.watch_folder || running;
  send.watch_stop.disabled = !running;
}

send.watch_folder_button.addEventListener("click", async () => {
  let folder;
  try {
    folder = await invoke("pick_folder");
  } catch {
    return;
  }
  send.watch_folder = folder || null;
  send.watch_folder_line.textContent = send.watch_folder ?? "No folder selected";
  update_watch_buttons();
});

send.watch_start.addEventListener("click", async () => {
  if (!send.watch_folder || send.watch_task_id || send.watch_starting) return;
  const job = {
    folder: send.watch_folder,
    title: send.watch_title.value || null,
    uploadLink: send.watch_link.value || null,
    password: send.watch_password.value || null,
    graceSeconds: Number(send.watch_grace.value),
  };
  send.watch_starting = true;
  try {
    send.watch_task_id = await invoke("start_watch", { job });
    send.watch_status.textContent = "Starting watch session…";
    update_watch_buttons();
  } catch (error) {
    send.watch_status.textContent = friendly_error(error);
  } finally {
    send.watch_starting = false;
  }
});

send.watch_stop.addEventListener("click", async () => {
  if (!send.watch_task_id) return;
  try {
    await invoke("cancel_task", { taskId: send.watch_task_id });
  } catch {
    // The session's terminal event tells how it ended.
  }
  send.watch_status.textContent = "Closing session…";
});

function on_watch_progress(event) {
  if (event.phase === "watching") {
    send.watch_status.textContent = "Watching for new files…";
  } else if (event.phase === "done") {
    send.watch_status.textContent = "Stopped watching. Uploaded files are kept.";
  } else if (event.phase === "error") {
    send.watch_status.textContent = friendly_error(event.error ?? "Watch session failed.");
  } else if (event.phase !== "cancelled") {
    send.watch_status.textContent = has_value(event.currentFile)
      ? `${event.currentFile} · ${format_size(event.doneBytes)} / ${format_size(event.totalBytes)}`
      : "Uploading…";
  }
  if (["done", "error", "cancelled"].includes(event.phase)) {
    send.watch_task_id = null;
    update_watch_buttons();
    refresh_incoming(false);
  }
}

// ---------------------------------------------------------------------------
// Receive screen

const receive = {
  idle: $("receive-idle"),
  list: $("receive-list"),
  progress: $("receive-progress"),
  done: $("receive-done"),
  error_card: $("receive-error-card"),
  link: $("receive-link"),
  password: $("receive-password"),
  password_label: $("receive-password-label"),
  message: $("receive-error"),
  fetch: $("btn-receive-fetch"),
  signin_hint: $("receive-signin-hint"),
  signin_button: $("btn-receive-signin"),
  file_list: $("receive-file-list"),
  total: $("receive-total"),
  back: $("btn-receive-back"),
  download: $("btn-download"),
  card: {
    track: $("receive-progress-track"),
    bar: $("receive-bar"),
    pct: $("receive-progress-pct"),
    speed: $("receive-progress-speed"),
    file: $("receive-progress-file"),
  },
  done_dir: $("receive-done-dir"),
  error_text: $("receive-error-text"),
  queue: [],
  busy: false,
  offered_link: null,
  offered_token: null,
  resolved_download_id: null,
  destination: null,
  task_id: null,
  finished_folder: null,
  early_events: new Map(),
  mirror_active: false,
};

const RECEIVE_QUEUE_LIMIT = 16;
const EARLY_EVENT_LIMIT = 64;

function update_receive_signin_hint(text) {
  if (page_status.loggedIn) receive.signin_hint.textContent = "Sign in to send files from the app.";
  else if (text) receive.signin_hint.textContent = text;
  set_shown(receive.signin_hint, !page_status.loggedIn);
  set_shown(receive.signin_button, !page_status.loggedIn);
}

function show_receive_card(name) {
  for (const [card, element] of [["idle", receive.idle], ["list", receive.list],
    ["progress", receive.progress], ["done", receive.done], ["error", receive.error_card]]) {
    set_shown(element, card === name);
  }
}

function update_receive_controls() {
  receive.download.disabled = !receive.resolved_download_id || receive.busy;
  for (const control of [receive.fetch, receive.back, receive.link, receive.password]) {
    control.disabled = receive.busy;
  }
}

function receive_busy_for_links() {
  return receive.busy || Boolean(receive.task_id) || receive.mirror_active;
}

function password_shown() {
  return !receive.password_label.classList.contains("hidden");
}

function set_message_style(style) {
  receive.message.classList.toggle("error-text", style === "error");
  receive.message.classList.toggle("muted", style === "muted");
}

function same_token(a, b) {
  return (a ?? null) === (b ?? null);
}

function offer_receive_link(entry) {
  const token = entry.token ?? null;
  if (receive_busy_for_links()) {
    const known = (receive.offered_link === entry.link && same_token(receive.offered_token, token))
      || receive.queue.some((queued) => queued.link === entry.link && same_token(queued.token, token));
    if (!known && receive.queue.length < RECEIVE_QUEUE_LIMIT) receive.queue.push({ link: entry.link, token });
    show_screen("receive");
    return;
  }
  receive.offered_link = entry.link;
  receive.offered_token = token;
  receive.link.value = entry.link;
  receive.password.value = "";
  set_shown(receive.password_label, false);
  set_shown(receive.message, false);
  receive.resolved_download_id = null;
  show_screen("receive");
  show_receive_card("idle");
  resolve_receive_link();
}

function offer_next_queued_link() {
  if (receive_busy_for_links() || receive.queue.length === 0) return;
  offer_receive_link(receive.queue.shift());
}

function show_wrong_password(entered) {
  set_shown(receive.password_label, true);
  set_message_style(entered ? "error" : "muted");
  receive.message.textContent = "Wrong password — try again.";
}

function render_resolved_files(resolved) {
  receive.file_list.replaceChildren(...resolved.files.map((file) => {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.className = "f-name";
    name.textContent = file.name;
    name.title = file.name;
    const size = document.createElement("span");
    size.className = "f-size";
    size.textContent = format_size(file.size);
    item.append(name, size);
    return item;
  }));
  const count = resolved.files.length;
  receive.total.textContent =
    `${count} ${count === 1 ? "file" : "files"}, ${format_size(resolved.totalBytes)} total`;
}

async function resolve_receive_link() {
  if (receive_busy_for_links()) return;
  const text = receive.link.value.trim();
  set_shown(receive.message, false);
  set_message_style("error");
  if (!text) return;
  receive.busy = true;
  const handoff_token = text === receive.offered_link ? receive.offered_token : null;
  receive.offered_link = text;
  receive.offered_token = null;
  receive.resolved_download_id = null;
  receive.destination = null;
  update_receive_controls();
  receive.fetch.textContent = "Checking link…";
  const password = receive.password.value;
  try {
    const resolved = await invoke("resolve_transfer",
      { link: text, password: password || null, handoffToken: handoff_token });
    if (resolved.requiresPassword) {
      set_shown(receive.password_label, true);
      if (password) {
        set_message_style("error");
        receive.message.textContent = "Wrong password — try again.";
      } else {
        set_message_style("muted");
        receive.message.textContent = "This transfer is password-protected.";
      }
      set_shown(receive.message, true);
      receive.password.focus();
    } else {
      if (!resolved.downloadId || !resolved.files?.length) {
        throw new Error("This transfer has no files available to download.");
      }
      receive.resolved_download_id = resolved.downloadId;
      render_resolved_files(resolved);
      update_receive_controls();
      show_receive_card("list");
      await choose_folder_and_download();
    }
  } catch (error) {
    if (error_text(error).toUpperCase().includes("INVALID_PASSWORD")) {
      console.error("[pelmar] operation failed", error);
      show_wrong_password(Boolean(password));
    } else {
      receive.message.textContent = friendly_error(error);
    }
    set_shown(receive.message, true);
  }
  receive.busy = false;
  update_receive_controls();
  receive.fetch.textContent = "Download";
  if (password_shown()) receive.password.focus();
  offer_next_queued_link();
}

async function choose_folder_and_download() {
  if (!receive.resolved_download_id || receive.task_id) return;
  try {
    const stored = store_get(RECEIVE_FOLDER_KEY);
    const folder = await invoke("pick_folder", { initialDirectory: stored || null });
    if (!folder) return;
    store_set(RECEIVE_FOLDER_KEY, folder);
    receive.destination = folder;
    receive.early_events.clear();
    receive.task_id = await invoke("start_download",
      { downloadId: receive.resolved_download_id, destDir: folder });
    reset_progress_card(receive.card);
    show_receive_card("progress");
    replay_early_event();
  } catch (error) {
    receive.error_text.textContent = friendly_error(error, "download");
    show_receive_card("error");
  }
}

receive.fetch.addEventListener("click", () => resolve_receive_link());
submit_on_enter([receive.link, receive.password], receive.fetch);

receive.download.addEventListener("click", async () => {
  if (receive_busy_for_links()) return;
  receive.busy = true;
  update_receive_controls();
  await choose_folder_and_download();
  receive.busy = false;
  update_receive_controls();
  offer_next_queued_link();
});

function replay_early_event() {
  const held = receive.early_events.get(receive.task_id);
  receive.early_events.clear();
  if (held) on_receive_progress(held);
}

function receive_file_line(event) {
  if (event.phase === "verifying") return "Making sure everything arrived correctly…";
  if (!event.currentFile) return "";
  return `${event.currentFile} (${Math.min(event.filesDone + 1, event.fileCount)}/${event.fileCount})`;
}

function on_receive_progress(event) {
  if (!receive.task_id || event.taskId !== receive.task_id) {
    const holding = receive.busy || receive.mirror_active;
    if (holding && receive.early_events.size < EARLY_EVENT_LIMIT) receive.early_events.set(event.taskId, event);
    return;
  }
  if (["done", "error", "cancelled"].includes(event.phase)) {
    receive.mirror_active = false;
    refresh_incoming(false);
  }
  switch (event.phase) {
    case "waiting":
      receive.card.pct.textContent = "Waiting for incoming files…";
      receive.card.speed.textContent = "";
      receive.card.file.textContent = event.error
        ? friendly_error(event.error, "download")
        : "Each completed file downloads as it arrives. Keep the app open.";
      break;
    case "done":
      receive.finished_folder = event.destDir || receive.destination || null;
      receive.done_dir.textContent = `Saved to ${receive.finished_folder ?? "your folder"}`;
      show_receive_card("done");
      receive.task_id = null;
      offer_next_queued_link();
      break;
    case "error":
      receive.error_text.textContent = friendly_error(event.error ?? "download failed", "download");
      show_receive_card("error");
      receive.task_id = null;
      offer_next_queued_link();
      break;
    case "cancelled":
      show_receive_card(receive.resolved_download_id ? "list" : "idle");
      receive.task_id = null;
      offer_next_queued_link();
      break;
    default:
      render_progress_card(receive.card, event);
      receive.card.file.textContent = receive_file_line(event);
  }
}

receive.back.addEventListener("click", () => show_receive_card("idle"));

$("btn-receive-cancel").addEventListener("click", async () => {
  if (!receive.task_id) return;
  try {
    await invoke("cancel_task", { taskId: receive.task_id });
  } catch {
    // Not shown: the task's terminal event tells how it ended.
  }
});

$("btn-open-folder").addEventListener("click", async () => {
  if (!receive.finished_folder) return;
  try {
    await invoke("show_in_folder", { path: receive.finished_folder });
  } catch {
    // Not shown: the folder is named on the card.
  }
});

$("btn-receive-again").addEventListener("click", () => {
  receive.link.value = "";
  receive.password.value = "";
  set_shown(receive.password_label, false);
  receive.resolved_download_id = null;
  show_receive_card("idle");
});

$("btn-receive-retry").addEventListener("click", () => {
  show_receive_card(receive.resolved_download_id ? "list" : "idle");
});

receive.signin_button.addEventListener("click", () => {
  show_screen("account");
  start_browser_sign_in();
});

// Incoming transfers

const incoming = {
  card: $("incoming-card"),
  hint: $("incoming-hint"),
  mirror: $("btn-mirror-incoming"),
  refresh: $("btn-refresh-incoming"),
  error: $("incoming-error"),
  list: $("incoming-list"),
  more: $("btn-incoming-more"),
  packages: [],
  cursor: null,
  loading: false,
  generation: 0,
};

function incoming_row(pack) {
  const item = document.createElement("li");
  const info = document.createElement("div");
  info.className = "file-info";
  const title = document.createElement("strong");
  title.textContent = pack.title || pack.folderName;
  const state = document.createElement("span");
  state.className = "muted small";
  const draft = pack.status === "DRAFT";
  state.textContent = draft ? "Receiving · completed files are available" : "Ready";
  info.append(title, state);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn-ghost";
  button.textContent = draft ? "Download as files arrive" : "Download transfer";
  button.disabled = receive.mirror_active;
  button.addEventListener("click", () => start_mirror(pack.id));
  item.append(info, button);
  return item;
}

function render_incoming_list() {
  if (incoming.packages.length === 0) {
    const item = document.createElement("li");
    item.textContent = "Nothing incoming yet. Create a request link in your dashboard.";
    incoming.list.replaceChildren(item);
  } else {
    incoming.list.replaceChildren(...incoming.packages.map(incoming_row));
  }
}

async function refresh_incoming(more) {
  const signed_in = page_status.loggedIn;
  set_shown(incoming.card, signed_in);
  incoming.mirror.disabled = !signed_in || receive.mirror_active;
  incoming.refresh.disabled = !signed_in;
  if (!signed_in) {
    incoming.generation += 1;
    incoming.list.replaceChildren();
    incoming.hint.textContent = "Sign in to view your incoming transfers.";
    return;
  }
  if (incoming.loading) return;
  incoming.loading = true;
  const noted = {
    generation: incoming.generation,
    user: page_status.user?.id ?? null,
    server: page_status.serverUrl,
  };
  try {
    const view = await invoke("list_incoming", { cursor: more ? incoming.cursor : null });
    const current = noted.generation === incoming.generation
      && noted.user === (page_status.user?.id ?? null) && noted.server === page_status.serverUrl;
    if (current) {
      incoming.packages = more ? incoming.packages.concat(view.packages) : view.packages;
      incoming.cursor = view.nextCursor ?? null;
      incoming.hint.textContent = receive.mirror_active
        ? "Receiving files as they arrive. Use Cancel below to stop."
        : "Choose a transfer, or receive everything that arrives. Each transfer gets its own folder inside the one you chose.";
      set_shown(incoming.error, false);
      render_incoming_list();
      set_shown(incoming.more, typeof incoming.cursor === "string" && incoming.cursor !== "");
    }
  } catch (error) {
    incoming.error.textContent = friendly_error(error);
    set_shown(incoming.error, true);
  }
  incoming.loading = false;
}

async function start_mirror(package_id) {
  if (receive.mirror_active || receive.busy || receive.task_id) return;
  receive.mirror_active = true;
  try {
    const folder = await invoke("pick_folder");
    if (!folder) {
      receive.mirror_active = false;
    } else {
      receive.destination = folder;
      receive.resolved_download_id = null;
      receive.early_events.clear();
      receive.task_id = await invoke("start_incoming",
        { job: { destDir: folder, transferId: package_id } });
      show_receive_card("progress");
      receive.card.pct.textContent = "Waiting for completed files…";
      replay_early_event();
      refresh_incoming(false);
    }
  } catch (error) {
    receive.mirror_active = false;
    incoming.error.textContent = friendly_error(error, "download");
    set_shown(incoming.error, true);
  }
  offer_next_queued_link();
}

incoming.mirror.addEventListener("click", () => start_mirror(null));
incoming.refresh.addEventListener("click", () => refresh_incoming(false));
incoming.more.addEventListener("click", () => refresh_incoming(true));

// ---------------------------------------------------------------------------
// Settings screen

const settings = {
  logged_out: $("account-logged-out"),
  logged_in: $("account-logged-in"),
  login_error: $("login-error"),
  link_pending: $("link-pending"),
  link_code: $("link-code"),
  link_status: $("link-status"),
  login_email: $("login-email"),
  login_password: $("login-password"),
  login_button: $("btn-login"),
  email: $("account-email"),
  plan: $("account-plan"),
  storage: $("account-storage"),
  caps: $("account-caps"),
  credential_warning: $("credential-warning"),
  form: $("transfer-settings"),
  download_limit: $("download-limit"),
  upload_limit: $("upload-limit"),
  max_downloads: $("max-downloads"),
  max_uploads: $("max-uploads"),
  transfer_status: $("transfer-settings-status"),
  transfer_defaults: $("btn-transfer-defaults"),
  transfer_save: $("btn-transfer-save"),
  update_status: $("update-status"),
  check_update: $("btn-check-update"),
  install_update: $("btn-install-update"),
  server_url: $("server-url"),
  server_status: $("server-status"),
  font_licenses: $("font-licenses"),
  font_license_text: $("font-license-text"),
  link_poll_timer: null,
  // Raised by every stop, so a sign-in start or poll answer of a dropped code is ignored.
  link_attempt: 0,
  // A browser sign-in start is waiting for its answers; another press starts nothing.
  link_starting: false,
};

function render_account_card() {
  const tier = plan_tier(page_status);
  set_shown(settings.logged_out, !page_status.loggedIn);
  set_shown(settings.logged_in, page_status.loggedIn);
  if (!tier) return;
  const user = page_status.user ?? {};
  settings.email.textContent = user.email || "Signed in";
  settings.plan.textContent = TIER_NAMES[tier];
  const storage = user.storage;
  if (storage) {
    const ceiling = has_value(storage.capacityBytes)
      ? ` of ${format_size(Number(storage.capacityBytes))}` : " · no storage ceiling";
    settings.storage.textContent =
      `${format_size(Number(storage.usedBytes))} used${ceiling} · at last account refresh`;
  } else {
    settings.storage.textContent = "Transfers must fit your available account storage.";
  }
  settings.caps.replaceChildren(...PLAN_CAPABILITIES[tier].map((line) => {
    const item = document.createElement("li");
    item.textContent = line;
    return item;
  }));
}

function clear_link_timer() {
  if (settings.link_poll_timer !== null) {
    clearInterval(settings.link_poll_timer);
    settings.link_poll_timer = null;
  }
}

function stop_link_poll() {
  settings.link_attempt += 1;
  settings.link_starting = false;
  clear_link_timer();
  set_shown(settings.link_pending, false);
}

settings.login_button.addEventListener("click", async () => {
  const email = settings.login_email.value.trim();
  const password = settings.login_password.value;
  set_shown(settings.login_error, false);
  if (!email || !password) return;
  settings.login_button.disabled = true;
  settings.login_button.textContent = "Signing in…";
  try {
    apply_config_view(await invoke("login", { email, password }));
    settings.login_password.value = "";
    stop_link_poll();
  } catch (error) {
    settings.login_error.textContent = friendly_error(error);
    set_shown(settings.login_error, true);
  }
  settings.login_button.disabled = false;
  settings.login_button.textContent = "Sign in";
});
submit_on_enter([settings.login_email, settings.login_password], settings.login_button);

// An approval signs the account in whenever it arrives; the other answers speak only
// for the code still shown.
async function poll_device_link(code, attempt) {
  const current = () => attempt === settings.link_attempt;
  try {
    const answer = await invoke("link_poll", { code });
    if (answer.status === "authenticated") {
      stop_link_poll();
      reload_account_status();
    } else if (answer.status === "expired" && current()) {
      settings.link_status.textContent = "Code expired — try again.";
      clear_link_timer();
    }
  } catch (error) {
    if (current()) settings.link_status.textContent = friendly_error(error);
  }
}

async function start_browser_sign_in() {
  if (settings.link_starting) return;
  set_shown(settings.login_error, false);
  stop_link_poll();
  const attempt = settings.link_attempt;
  const current = () => attempt === settings.link_attempt;
  settings.link_starting = true;
  try {
    const started = await invoke("link_start");
    if (!current()) return;
    settings.link_code.textContent = started.code;
    settings.link_status.textContent = "Waiting for you…";
    set_shown(settings.link_pending, true);
    await invoke("open_url", { url: started.approveUrl });
    if (!current()) return;
    settings.link_poll_timer = setInterval(() => poll_device_link(started.code, attempt), 2000);
  } catch (error) {
    if (!current()) return;
    settings.login_error.textContent = friendly_error(error);
    set_shown(settings.login_error, true);
  } finally {
    if (current()) settings.link_starting = false;
  }
}

$("btn-link-device").addEventListener("click", start_browser_sign_in);
$("btn-link-cancel").addEventListener("click", stop_link_poll);

$("btn-logout").addEventListener("click", async () => {
  if (!(await confirm_action("sign-out"))) return;
  stop_link_poll();
  try {
    apply_config_view(await invoke("logout"));
  } catch {
    // Nothing to show: the cards stay as they were.
  }
});

// Transfer settings form

const BYTES_PER_MB = 1048576;

function fill_transfer_settings(values) {
  settings.max_downloads.value = String(values.maxConcurrentDownloads);
  settings.max_uploads.value = String(values.maxConcurrentUploads);
  settings.download_limit.value = String((values.downloadBandwidthLimitBps ?? 0) / BYTES_PER_MB);
  settings.upload_limit.value = String((values.uploadBandwidthLimitBps ?? 0) / BYTES_PER_MB);
}

function set_transfer_buttons_enabled(enabled) {
  settings.transfer_save.disabled = !enabled;
  settings.transfer_defaults.disabled = !enabled;
}

function bandwidth_from_field(field) {
  const bps = Math.round(Number(field.value) * BYTES_PER_MB);
  return bps === 0 ? null : bps;
}

async function load_transfer_settings() {
  try {
    fill_transfer_settings(await invoke("get_transfer_settings"));
    set_transfer_buttons_enabled(true);
  } catch {
    settings.transfer_status.textContent = "Couldn’t load transfer settings. Reopen the app to try again.";
  }
}

settings.transfer_defaults.addEventListener("click", () => {
  fill_transfer_settings({ maxConcurrentDownloads: 5, maxConcurrentUploads: 3,
    downloadBandwidthLimitBps: null, uploadBandwidthLimitBps: null });
  settings.transfer_status.textContent = "Defaults restored. Save to apply them.";
});

settings.form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (settings.transfer_save.disabled || !settings.form.reportValidity()) return;
  set_transfer_buttons_enabled(false);
  const values = {
    maxConcurrentDownloads: Number(settings.max_downloads.value),
    maxConcurrentUploads: Number(settings.max_uploads.value),
    downloadBandwidthLimitBps: bandwidth_from_field(settings.download_limit),
    uploadBandwidthLimitBps: bandwidth_from_field(settings.upload_limit),
  };
  try {
    fill_transfer_settings(await invoke("set_transfer_settings", { settings: values }));
    settings.transfer_status.textContent = "Transfer settings saved.";
  } catch (error) {
    settings.transfer_status.textContent = `Couldn’t save transfer settings. ${friendly_error(error)}`;
  }
  set_transfer_buttons_enabled(true);
});

// Updates

settings.check_update.addEventListener("click", async () => {
  settings.check_update.disabled = true;
  settings.update_status.textContent = "Checking for updates…";
  set_shown(settings.install_update, false);
  try {
    const result = await invoke("check_for_updates");
    if (result.available && result.latestVersion) {
      settings.update_status.textContent = `Version ${result.latestVersion} is ready.`;
      set_shown(settings.install_update, true);
    } else if (result.notes) {
      settings.update_status.textContent = `Version ${result.currentVersion}. ${result.notes}`;
    } else {
      settings.update_status.textContent = `You’re up to date (version ${result.currentVersion}).`;
    }
  } catch (error) {
    console.error("[pelmar] update check failed", error);
    settings.update_status.textContent = "Couldn’t check for updates. Try again later.";
  }
  settings.check_update.disabled = false;
});

settings.install_update.addEventListener("click", async () => {
  if (!(await confirm_action("install-update"))) return;
  settings.install_update.disabled = true;
  settings.update_status.textContent = "Installing update…";
  try {
    await invoke("install_update");
  } catch (error) {
    console.error("[pelmar] update install failed", error);
    settings.update_status.textContent = "Couldn’t install the update. Try again.";
    settings.install_update.disabled = false;
  }
});

// Server address

const server_save = $("btn-server-save");
submit_on_enter([settings.server_url], server_save);
server_save.addEventListener("click", async () => {
  if (!(await confirm_action("change-server"))) return;
  stop_link_poll();
  const url = settings.server_url.value.trim();
  settings.server_status.textContent = "Saving…";
  try {
    apply_config_view(await invoke("set_server_url", { url }));
  } catch (error) {
    settings.server_status.textContent = friendly_error(error);
    return;
  }
  try {
    await invoke("test_server");
    settings.server_status.textContent = "Connected.";
  } catch (error) {
    console.error("[pelmar] connection test failed", error);
    settings.server_status.textContent = "Saved, but we couldn’t connect.";
  }
});

// Font licences

async function fetch_text(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.text();
}

async function show_font_licenses() {
  if (!settings.font_licenses.open || settings.font_license_text.textContent !== "") return;
  try {
    const texts = await Promise.all([fetch_text("/assets/fonts/OFL.txt"),
      fetch_text("/assets/fonts/Jersey20-OFL.txt")]);
    // One empty line between the two, whatever line breaks end the files.
    settings.font_license_text.textContent = texts.map((text) => text.replace(/\n+$/, "")).join("\n\n");
  } catch {
    settings.font_license_text.textContent = "Could not open the font licenses. Try reopening the app.";
  }
}

// ---------------------------------------------------------------------------
// Keyboard, drag-and-drop and start-up

function is_editable(target) {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement
    || (target instanceof HTMLElement && target.isContentEditable);
}

document.addEventListener("keydown", async (event) => {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  const key = event.key.toLowerCase();
  if (key === "o") {
    if (!page_status.loggedIn) return;
    event.preventDefault();
    show_screen("send");
    (event.shiftKey ? send.browse_folder : send.browse_files).click();
  } else if (key === "v" && !is_editable(event.target)) {
    event.preventDefault();
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      show_screen("receive");
      receive.link.focus();
      return;
    }
    const link = text.trim();
    if (link) offer_receive_link({ link });
  }
});

function on_drag_drop(message) {
  send.dropzone.classList.remove("drag-over");
  if (!page_status.loggedIn) {
    show_screen("receive");
    update_receive_signin_hint("Dropped files can't be sent until you sign in.");
    return;
  }
  add_selection_paths(message.payload?.paths ?? []);
}

function subscribe_drag_and_drop() {
  const mark = () => send.dropzone.classList.add("drag-over");
  const unmark = () => send.dropzone.classList.remove("drag-over");
  listen("pelmar-window://drag-enter", mark)
    .then(() => listen("pelmar-window://drag-over", mark))
    .then(() => listen("pelmar-window://drag-drop", on_drag_drop))
    .then(() => listen("pelmar-window://drag-leave", unmark))
    .catch(() => { /* without the subscriptions the pickers still add files */ });
}

function on_opened_link(message) {
  const payload = message.payload;
  if (payload && typeof payload.link === "string" && payload.link !== "") offer_receive_link(payload);
}

async function listen_for_events() {
  try {
    await listen("pelmar://progress", dispatch_progress);
    await listen("pelmar-deep-link-open", on_opened_link);
    const links = await invoke("current_receive_links");
    for (const entry of links) {
      if (entry && typeof entry.link === "string" && entry.link !== "") offer_receive_link(entry);
    }
  } catch {
    // Start-up links are then not offered; links opened later still arrive.
  }
}

function saved_selection() {
  const stored = store_get(SELECTION_KEY) ?? "[]";
  let parsed;
  try {
    parsed = JSON.parse(stored);
  } catch {
    store_remove(SELECTION_KEY);
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter((path) => typeof path === "string" && path !== "") : [];
}

async function load_status_and_selection() {
  try {
    apply_config_view(await invoke("get_config"));
  } catch (error) {
    console.error("failed to load config", error);
  }
  const paths = saved_selection();
  if (paths.length > 0) {
    await add_selection_paths(paths);
    set_shown(send.resume_hint, send.selection.length > 0);
  } else {
    render_selection();
  }
  reload_account_status();
  try {
    await invoke("frontend_ready", {
      elementCount: document.querySelectorAll("[id]").length,
      activeScreen: shown_screen_id(),
      theme: document.documentElement.getAttribute("data-theme") ?? "",
    });
  } catch (error) {
    console.error("frontend readiness check failed", error);
  }
}

const stored_theme = store_get(THEME_KEY);
apply_theme(stored_theme === "dark" || stored_theme === "system" ? stored_theme : "light");
shell.theme_toggle.addEventListener("change", () => apply_theme(shell.theme_toggle.value));
dark_scheme.addEventListener("change", () => {
  if (theme_choice === "system") apply_theme("system");
});

$("app-version").textContent = `Version ${APP_VERSION}`;
if (navigator.userAgent.includes("Windows")) {
  $("platform-install-note").textContent = "Windows setup downloads Microsoft Edge WebView2 if it is missing.";
}

for (const tab of shell.tabs) {
  tab.addEventListener("click", () => show_screen(tab.dataset.screen || "send"));
}

subscribe_drag_and_drop();
setInterval(() => {
  if (page_status.loggedIn) refresh_incoming(false);
}, 10000);
load_transfer_settings();
listen_for_events();
load_status_and_selection();
settings.font_licenses.addEventListener("toggle", show_font_licenses);
