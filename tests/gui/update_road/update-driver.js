// Takes the program's own page through self-update as a user would (Settings: check for
// updates, then install) and reports on the console as "[update-driver] <step>: <detail>".
// Each round starts when the update service offers a release with notes other than the
// last round's, so the test can run several rounds against one program. A release whose
// notes are "hold" is the last round: the test holds its download back and, once it is
// held, republishes the release with the notes "held"; then a transfer is started, and
// again after the install failed.
const log = (step, detail = '') => console.log(`[update-driver] ${step}: ${detail}`);
const $ = (id) => document.getElementById(id);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const invoke = (cmd, args) => window.__PELMAR_BRIDGE__.invoke(cmd, args);
const shown = (id) => {
  const element = $(id);
  return element !== null && element.closest('.hidden') === null && !element.closest('[hidden]');
};
const kInstallFailed = 'Couldn’t install the update. Try again.';
const kGateBusy = 'An account change or update is already in progress.';

// The page reports a failed install on the console only; the driver keeps those texts.
const installErrors = [];
const consoleError = console.error.bind(console);
console.error = (...parts) => {
  if (parts[0] === '[pelmar] update install failed') installErrors.push(String(parts[1]));
  consoleError(...parts);
};

async function until(test, what, ms = 120000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return;
    await pause(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function offeredRelease(lastNotes) {
  let answer = null;
  await until(async () => {
    answer = await invoke('check_for_updates');
    return answer.available && answer.notes !== lastNotes;
  }, 'a new release');
  return answer;
}

// A transfer start as the page makes one; its answer is a task id or the refusal.
async function startTransfer() {
  try {
    const id = await invoke('start_download', { downloadId: 'update-road', destDir: '/proc/self/none' });
    return typeof id === 'string' && id !== '' ? 'accepted' : `answered ${JSON.stringify(id)}`;
  } catch (error) {
    return `refused ${error}`;
  }
}

// Clicks install until the install itself answers: the page's own account refresh holds
// the account-change gate for a moment, and a user would simply try again. Answers the
// install's error text.
async function install(notes) {
  for (;;) {
    const before = installErrors.length;
    const failed = () => installErrors.length > before;
    $('btn-install-update').click();
    const held = async () => notes === 'hold' && (await invoke('check_for_updates')).notes === 'held';
    await until(async () => failed() || (await held()), 'the install to end', 600000);
    if (!failed()) {
      log('transfer-during-install', await startTransfer());
      await until(failed, 'the held install to fail', 600000);
    }
    const error = installErrors[installErrors.length - 1];
    if (error !== kGateBusy) return error;
    await pause(250);
  }
}

async function run() {
  await until(() => shown('screen-receive'), 'the page');
  $('tab-account').click();
  await until(() => shown('btn-check-update'), 'the update card');
  for (let lastNotes = null; ;) {
    const answer = await offeredRelease(lastNotes);
    lastNotes = answer.notes;
    $('btn-check-update').click();
    await until(() => !$('btn-check-update').disabled && shown('btn-install-update'), 'the check');
    log('check', `${$('update-status').textContent} ${JSON.stringify(answer)}`);
    const error = await install(answer.notes);
    await until(() => $('update-status').textContent === kInstallFailed, 'the failure shown');
    log('install-failed', `${answer.notes}: ${error}`);
    if (answer.notes === 'hold') {
      log('transfer-after-failure', await startTransfer());
      return;
    }
  }
}

run().catch((error) => log('failed', error?.message ?? String(error)));
