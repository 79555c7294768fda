// The page's only way to the back end: the window's script message handler "pelmo".
// A request {id, cmd, args} goes as its JSON text and the reply is the JSON text of {id, ok, value}
// or {id, ok: false, error} (WebKit carries strings far cheaper than objects); events come back
// through window.__pelmo.receive([{event, payload}, ...]).

let nextRequestId = 1;
let nextHandlerId = 1;
const listeners = new Map(); // event name -> Map(handler id -> callback)

async function post(message) {
  const handler = window.webkit?.messageHandlers?.pelmo;
  if (!handler) throw "message bridge unavailable";
  return JSON.parse(await handler.postMessage(JSON.stringify(message)));
}

export async function invoke(cmd, args = {}) {
  const id = nextRequestId++;
  let answer;
  try {
    answer = await post({ id, cmd, args });
  } catch (error) {
    throw error instanceof Error ? error.message : error;
  }
  if (answer && answer.ok) return answer.value ?? null;
  throw answer?.error;
}

function receive(events) {
  for (const { event, payload } of events ?? []) {
    const callbacks = listeners.get(event);
    if (!callbacks) continue;
    for (const [id, callback] of [...callbacks]) {
      try {
        callback({ event, id, payload: payload ?? null });
      } catch (error) {
        console.error(error);
      }
    }
  }
}

window.__pelmo = Object.assign(window.__pelmo ?? {}, { receive });

// Subscribes to a back-end event; resolves with the function that releases the subscription.
export async function listen(event, callback) {
  const handler = nextHandlerId++;
  const callbacks = listeners.get(event) ?? new Map();
  listeners.set(event, callbacks);
  callbacks.set(handler, callback);
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", { event, handler });
  } catch (error) {
    callbacks.delete(handler);
    throw error;
  }
  return async () => {
    callbacks.delete(handler);
    await invoke("plugin:event|unlisten", { event, eventId: eventId ?? handler });
  };
}

export function getVersion() {
  return invoke("plugin:app|version", {});
}

// Folder picker: a path, or null when the user cancels.
export function pickFolder(title) {
  return invoke("plugin:dialog|open", { options: { directory: true, multiple: false, title } });
}
