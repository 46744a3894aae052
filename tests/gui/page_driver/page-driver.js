// Drives the program's own page as a user would, through its controls, and reports each
// step on the console as "[page-driver] <step>: <detail>". A screenshot is asked for with
// "[page-driver] shot: <name> <#rrggbb>" once the page has painted it; the colour is the
// page's background, which the window shows once the frame is on the screen. The page
// holds still for a moment there.
const log = (step, detail = '') => console.log(`[page-driver] ${step}: ${detail}`);
const $ = (id) => document.getElementById(id);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Resolves once the page as it is now has been painted with its transitions at their end
// (they run on the clock, not by frames).
async function painted() {
  const left = document
    .getAnimations()
    .map((running) => running.effect.getComputedTiming().endTime - (running.currentTime ?? 0));
  await pause(Math.max(0, ...left));
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}
const background = () =>
  '#' +
  getComputedStyle(document.body)
    .backgroundColor.match(/\d+/g)
    .slice(0, 3)
    .map((part) => Number(part).toString(16).padStart(2, '0'))
    .join('');
const shown = (id) => {
  const element = $(id);
  return element !== null && element.closest('.hidden') === null && !element.closest('[hidden]');
};

async function until(test, what, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (test()) return;
    await pause(100);
  }
  throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
}

function type(id, text) {
  const element = $(id);
  element.value = text;
  element.dispatchEvent(new Event('input', { bubbles: true }));
  element.dispatchEvent(new Event('change', { bubbles: true }));
}

// Each shot follows a change of theme, so the window shows the page's new background only
// once it shows the whole frame the shot is of.
async function shots(name) {
  for (const theme of ['dark', 'light']) {
    type('theme-toggle', theme);
    await painted();
    log('shot', `${name}-${theme} ${background()}`);
    await pause(2000);
  }
}

async function run() {
  await until(() => shown('screen-receive') && $('incoming-card') !== null, 'the page');
  await shots('receive-signed-out');

  // A code that names no transfer: the service's refusal, in the user's words.
  type('receive-link', 'nosuchtransfer7');
  $('btn-receive-fetch').click();
  await until(() => shown('receive-error') && $('receive-error').textContent !== '', 'the link answer');
  log('unknown-link', $('receive-error').textContent);

  $('tab-account').click();
  await until(() => shown('login-email'), 'the sign-in form');
  type('login-email', 'gui@example.com');
  // A mistyped password first. The gate of the start-up refresh (below) answers with its
  // own message; the driver tries again until the service itself answers.
  const gate = 'Wait for your account change or update to finish, then try again.';
  for (let attempt = 0; attempt < 20; ++attempt) {
    type('login-password', 'not-the-password');
    $('btn-login').click();
    await until(() => !$('btn-login').disabled && shown('login-error'), 'the refused sign-in');
    if ($('login-error').textContent !== gate) break;
    await pause(250);
  }
  log('wrong-password', $('login-error').textContent);
  // The page refreshes the account at start-up, which holds the account-change gate for
  // a moment; a sign-in meanwhile is refused and, as a user would, the driver tries again.
  const give_up = Date.now() + 60000;
  while (!shown('account-logged-in') && Date.now() < give_up) {
    type('login-password', 'gui-password');
    $('btn-login').click();
    await until(() => !$('btn-login').disabled, 'the sign-in answer');
    if (!shown('account-logged-in')) await pause(250);
  }
  await until(() => shown('account-logged-in'), () => `the signed-in account (${$('login-error').textContent})`);
  log('signed-in', $('account-email').textContent);

  type('max-downloads', '7');
  $('transfer-settings').requestSubmit();
  await until(() => $('transfer-settings-status').textContent === 'Transfer settings saved.', 'saved limits');
  log('limits', 'saved');
  await shots('settings');

  $('tab-send').click();
  $('btn-browse-folder').click();
  await until(() => !$('btn-send').disabled, 'a selection');
  await shots('send-selected');
  $('btn-send').click();
  await until(() => shown('send-done') && $('send-link').value !== '', 'the share link');
  log('link', $('send-link').value);
  await shots('send-done');

  $('tab-receive').click();
  type('receive-link', $('send-link').value);
  // A resolved link goes straight on to the folder chooser and the download.
  $('btn-receive-fetch').click();
  await until(() => shown('receive-done'),
    () => `the finished download (${$('receive-error').textContent}${$('receive-error-text').textContent})`);
  log('received', $('receive-done-dir').textContent);
  await shots('receive-done');

  // Last, as mirroring runs until it is stopped: the package sent to this account.
  $('btn-receive-again').click();
  $('btn-refresh-incoming').click();
  await until(() => $('incoming-list').textContent.includes('Mirror me'), 'the incoming package');
  const card = $('incoming-card').closest('details') ?? $('incoming-card').querySelector('details');
  if (card) card.open = true;
  await shots('incoming');
  $('btn-mirror-incoming').click();
  await until(() => shown('receive-progress'), 'the mirror');
  log('mirroring', 'yes');
  log('done', 'yes');
}

run().catch((error) => log('failed', error?.message ?? String(error)));
