// Native error texts become user messages through ordered substring tables; the
// download-destination table goes first wherever a download failed.
import { test } from "node:test";
import { open_page, signed_in } from "./support/page_harness.mjs";

const GENERAL_CASES = [
  ["upload options differ from a transfer whose finalization may already have succeeded",
    "We found an unfinished send with different details. Use the original details to finish it."],
  ["These files are already being uploaded by another pelmar process", "These files are already being sent in another pelmar app or command."],
  ["transfer task is already registered", "This transfer is already running."],
  ["An account change or update is already in progress.", "Wait for your account change or update to finish, then try again."],
  ["transfers are still stopping", "Transfers are still stopping. Wait for them to finish, then try again."],
  ["too many active transfers", "Too many transfers are running. Wait for one to finish."],
  ["ACCOUNT_ACKNOWLEDGEMENT_REQUIRED",
    "Review the updated Terms and confirm business use and age 18+ on the website before sending. No payment is required."],
  ["STORAGE_LIMIT: You have 2 GB left.\n  Delete a transfer first. ", "You have 2 GB left.\n  Delete a transfer first."],
  ["QUOTA_EXCEEDED", "Not enough storage. Delete an active transfer to send more."],
  ["storage_limit: lower-case marker", "Not enough storage. Delete an active transfer to send more."],
  ["STORAGE_LIMIT:   ", "Not enough storage. Delete an active transfer to send more."],
  ["FILE_TOO_LARGE", "One of these files is too large for your plan."],
  ["TRANSFER_TOO_LARGE", "This transfer is too large for your plan."],
  ["a transfer can contain at most 10000 files", "Choose fewer files and try again."],
  ["upload directory nesting exceeds 64", "Choose a folder with fewer nested folders and try again."],
  ["upload path is longer than 32768 bytes", "Shorten the file or folder names and try again."],
  ["upload path is not valid unicode: x", "Rename the affected file or folder and try again."],
  ["title must be at most 200 characters", "Shorten the title to 200 characters or fewer."],
  ["message must be at most 5000 characters", "Shorten the message to 5,000 characters or fewer."],
  ["password must be 8-128 characters", "Use a password between 8 and 128 characters."],
  ["no files selected", "Choose at least one file or folder."],
  ["selected upload roots cannot be symlinks", "Choose the original file or folder instead of a shortcut."],
  ["upload source must be a regular file or directory", "Choose a file or folder from your drive, not a shortcut or special item."],
  ["too many files in one download plan", "This action includes too many files."],
  ["INVALID_CREDENTIALS: Invalid credentials", "Check your email and password and try again."],
  ["wrong password", "Check the password and try again."],
  ["invalid or expired download id", "This download session ended. Open the original link again."],
  ["TRANSFER_NOT_FOUND: Transfer not found", "That transfer is no longer available. Check the original link."],
  ["link code expired", "That link or sign-in request has expired."],
  ["NOT SIGNED IN", "Your session ended. Sign in again."],
  ["permission denied while not signed in", "Your session ended. Sign in again."],
  ["io error: Permission denied (os error 13)", "pelmar can’t use that folder. Choose another one."],
  ["io error: No space left on device (os error 28)", "There isn’t enough space in that folder."],
  ["file changed during upload", "A selected file changed. Select it again."],
  ["RATE_LIMITED: too many requests", "Too many attempts. Try again in a moment."],
  ["That doesn't look like a pelmar link or slug", "That link doesn’t look right."],
  ["That doesn’t look like a pelmar link or slug", "That link doesn’t look right."],
  ["upload path does not exist: /tmp/x", "That file or folder is no longer available."],
  ["invalid server URL: relative URL without a base", "Enter a full address, such as https://pelmar.example."],
  ["network error: Couldn't connect to server", "We couldn’t reach pelmar. Check your connection and try again."],
  ["something nobody expected", "We couldn’t complete that action."],
];

test("general table: first matching row, any case, else the default", async (t) => {
  const ui = await open_page(t);
  await ui.click("tab-account");
  await ui.page.click("#password-signin > summary");
  await ui.page.fill("#login-email", "ada@example.com");
  await ui.page.fill("#login-password", "secret-password");
  for (const [native, want] of GENERAL_CASES) {
    await t.test(native, async () => {
      await ui.script("login", { error: native });
      await ui.page.evaluate(() => { document.getElementById("login-error").textContent = ""; });
      await ui.click("btn-login");
      await ui.expect_text("login-error", want);
    });
  }
});

const DESTINATION = "/home/ada/Downloads";
const after_destination = (message) => `${message}\n\nSelected destination: ${DESTINATION}`;

const DOWNLOAD_CASES = [
  ["incoming checkpoint is damaged; permission denied", after_destination(
    "The saved download progress cannot be safely resumed. Choose a new empty destination folder to download the package again. Keep the existing files until the new download finishes.")],
  ["download lock cannot be a symbolic link", after_destination(
    "The destination contains an invalid download lock file. Choose a new empty folder to download again. Do not delete lock files while another download is running.")],
  ["io error: Read-only file system (os error 30)", after_destination(
    "The download destination is read-only. Choose a writable folder or drive.")],
  ["The file system of this directory cannot save files without the risk of replacing existing ones. Choose a download directory on another drive.",
    after_destination("The destination drive cannot save files without the risk of replacing existing ones. Choose a folder on another drive.")],
  ["io error: PERMISSION DENIED (os error 13)", after_destination(
    "Your system denied access to the download destination. Select the folder again and check the app’s access to that drive in your system privacy settings, or choose another folder.")],
  ["io error: No space left on device (os error 28)", after_destination(
    "The destination drive does not have enough free space. Free up space or choose another drive, then retry.")],
  ["io error: No such device (os error 19)", after_destination(
    "The destination drive is unavailable. Reconnect or mount it, then select the download folder again.")],
  ["download path does not exist", after_destination(
    "A local folder or temporary download file could not be found. The drive may have disconnected, or the folder may have moved or been removed. Reopen the drive and select an existing download folder again.")],
  ["io error: Input/output error (os error 5)", after_destination(
    "The system could not read or write download data on the destination drive. Check the drive and its connection, or choose another destination.")],
  ["package folder changed", after_destination(
    "The saved package folder was replaced or is no longer a safe download destination. Select a new empty folder and retry.")],
  ["another active incoming download holds it", after_destination(
    "Another incoming download is using this destination. Wait for it to stop, or choose another folder.")],
  ["cannot lock the incoming download destination", after_destination(
    "The drive could not lock this download folder for safe use. Try another destination or a local drive. A leftover lock file alone does not mean a download is running.")],
  ["INVALID_PASSWORD", "Check the password and try again."],
  ["transfer expired", "That link or sign-in request has expired."],
];

test("download failures consult the destination table first and name the folder", async (t) => {
  const ui = await open_page(t, {
    script: {
      get_config: { value: signed_in() },
      resolve_transfer: { value: { requiresPassword: false, downloadId: "d1", files: [{ name: "a.bin", size: 5 }], totalBytes: 5 } },
      pick_folder: { value: DESTINATION },
    },
  });
  await ui.page.fill("#receive-link", "abc123");
  let first = true;
  for (const [native, want] of DOWNLOAD_CASES) {
    await t.test(native, async () => {
      await ui.script("start_download", { error: native });
      await ui.page.evaluate(() => { document.getElementById("receive-error-text").textContent = ""; });
      if (first) {
        await ui.click("btn-receive-fetch");
        first = false;
      } else {
        await ui.click("btn-receive-retry");
        await ui.click("btn-download");
      }
      await ui.expect_text("receive-error-text", want);
    });
  }
});
