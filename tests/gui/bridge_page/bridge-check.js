// Exercises the native bridge and reports each finding on the console as
// "[bridge-check] <name>: <outcome>". A start-up receive link chooses a scenario:
// pelmar://receive?link=<scenario>&token=<argument>.
const bridge = window.__PELMAR_BRIDGE__;
const results = document.getElementById('results');

function report(name, outcome) {
  const item = document.createElement('li');
  item.textContent = `${name}: ${outcome}`;
  results.append(item);
  console.log(`[bridge-check] ${name}: ${outcome}`);
}

async function check(name, body) {
  try {
    report(name, await body());
  } catch (error) {
    report(name, `failed ${typeof error === 'string' ? error : error?.message ?? error}`);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function basics() {
  await check('unknown-command', async () => {
    try {
      await bridge.invoke('no_such_command', {});
      return 'answered';
    } catch (error) {
      return `refused ${error}`;
    }
  });
  await check('round-trip', async () => JSON.stringify(await bridge.invoke('get_transfer_settings')));
  await check('events-in-order', async () => {
    const phases = [];
    let finished;
    const done = new Promise((resolve) => { finished = resolve; });
    let taskId = null;
    await bridge.listen('pelmar://progress', ({ payload }) => {
      phases.push(payload.phase);
      if (['done', 'cancelled', 'error'].includes(payload.phase)) finished(payload.taskId);
    });
    taskId = await bridge.invoke('start_download', { downloadId: 'missing-download', destDir: '/nonexistent' });
    const ended = await done;
    return `${ended === taskId ? 'same-task' : 'other-task'} ${phases.join(',')}`;
  });
  await check('headers', async () => {
    const response = await fetch('/index.html');
    const policy = response.headers.get('content-security-policy') ?? '';
    const type = response.headers.get('content-type') ?? '';
    return `type=${type} nonce=${policy.includes("'nonce-")} self=${policy.startsWith("default-src 'self'")}`;
  });
  await check('new-window', async () => (window.open('https://example.org/') === null ? 'refused' : 'opened'));
  await check('local-storage', async () => {
    const runs = Number(localStorage.getItem('bridge-check.runs') ?? '0') + 1;
    localStorage.setItem('bridge-check.runs', String(runs));
    return `run ${runs}`;
  });
  await check('navigation', async () => {
    window.location.assign('https://example.org/');
    await sleep(1000);
    return `stayed ${window.location.origin}`;
  });
}

const scenarios = {
  async 'sign-in'(argument) {
    const [email, password] = argument.split('\n');
    await check('login', async () => JSON.stringify(await bridge.invoke('login', { email, password })));
  },
  async transfer(link) {
    await check('transfer', async () => {
      const resolved = await bridge.invoke('resolve_transfer', { link });
      const destDir = await bridge.invoke('pick_folder', {});
      const taskId = await bridge.invoke('start_download', { downloadId: resolved.downloadId, destDir });
      return `running ${taskId.length}`;
    });
  },
};

async function main() {
  await check('receive-links', async () => JSON.stringify(await bridge.invoke('current_receive_links')));
  const [link] = await bridge.invoke('current_receive_links');
  const scenario = link && scenarios[link.link];
  if (scenario) {
    await scenario(link.token ?? '');
  } else {
    await basics();
  }
  const count = document.getElementsByTagName('*').length;
  await check('frontend-ready', async () =>
    JSON.stringify(await bridge.invoke('frontend_ready', { elementCount: Math.max(count, 40), activeScreen: 'screen-receive', theme: 'light' })));
  report('done', 'yes');
}

main();
