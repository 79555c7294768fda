// The page's only way to the back end: the window's script message handler "pelmo".
// A request {id, cmd, args} goes as its JSON text and the reply is the JSON text of {id, ok, value}
// or {id, ok: false, error} (WebKit carries strings far cheaper than objects), or null when the answer
// comes later: then it arrives, matched by its id, through window.__pelmo.receive([...]) with the
// events ({event, payload}).

let nextRequestId = 1;
let nextHandlerId = 1;
const listeners = new Map(); // event name -> Map(handler id -> callback)
const waiting = new Map(); // request id -> resolve, for calls whose reply said the answer comes later

async function post(message) {
  const handler = window.webkit?.messageHandlers?.pelmo;
  if (!handler) throw "message bridge unavailable";
  return handler.postMessage(JSON.stringify(message));
}

export async function invoke(cmd, args = {}) {
  const id = nextRequestId++;
  // Waiting before posting: the later answer may overtake the reply that announces it.
  const later = new Promise((resolve) => waiting.set(id, resolve));
  let answer;
  try {
    const text = await post({ id, cmd, args });
    answer = text === null ? await later : JSON.parse(text);
  } catch (error) {
    throw error instanceof Error ? error.message : error;
  } finally {
    waiting.delete(id);
  }
  if (answer && answer.ok) return answer.value ?? null;
  throw answer?.error;
}

// An answer for no call waiting (unknown, repeated, or abandoned when its post failed) is dropped.
function answered(answer) {
  const resolve = waiting.get(answer.id);
  waiting.delete(answer.id);
  resolve?.(answer);
}

function receive(items) {
  for (const item of items ?? []) {
    if (!item || typeof item !== "object") continue;
    if (!("event" in item)) {
      answered(item);
      continue;
    }
    const { event, payload } = item;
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
