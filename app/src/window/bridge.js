// The page's bridge to the native side: invoke(cmd, args) and listen(event, handler).
// Messages go out through the window's script message handler; answers and events come
// back in one ordered stream through __PELMAR_BRIDGE_DELIVER__.
(() => {
  if (window.top !== window || Object.hasOwn(window, '__PELMAR_BRIDGE__')) return;
  const channel = window.webkit.messageHandlers.pelmar;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function call(message) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ ...message, id }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function deliver(batch) {
    for (const message of batch) {
      if (Object.hasOwn(message, 'event')) {
        for (const listener of listeners.get(message.event) ?? []) {
          try {
            listener.handler({ event: message.event, id: listener.id, payload: message.payload });
          } catch (e) {
            console.error(e);
          }
        }
        continue;
      }
      const waiting = pending.get(message.id);
      if (!waiting) continue;
      pending.delete(message.id);
      if (Object.hasOwn(message, 'error')) waiting.reject(message.error);
      else waiting.resolve(message.ok);
    }
  }

  function listen(event, handler) {
    const name = String(event);
    // The handler is in place before the native side accepts, so no event that follows
    // the acceptance can miss it.
    const listener = { id: 0, handler };
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(listener);
    return call({ kind: 'listen', event: name }).then(
      (id) => {
        listener.id = id;
        return id;
      },
      (error) => {
        listeners.set(name, listeners.get(name).filter((l) => l !== listener));
        throw error;
      },
    );
  }

  function invoke(cmd, args = {}) {
    return call({ kind: 'invoke', cmd: String(cmd), args: args ?? {} });
  }

  Object.defineProperty(window, '__PELMAR_BRIDGE__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__PELMAR_BRIDGE_DELIVER__', { value: deliver });
})();
