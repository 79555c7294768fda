// Stands in for ../bridge.js in component tests: answers per command (a value, an Error whose
// message is the failure text, or a function of the arguments), records every call, keeps listeners.
export const backend = { answers: {}, calls: [], listeners: {} };

export function resetBackend(answers) {
  backend.answers = answers;
  backend.calls = [];
  backend.listeners = {};
}

export const commandsCalled = () => backend.calls.map(([cmd]) => cmd);

export async function invoke(cmd, args) {
  backend.calls.push([cmd, args]);
  const answer = backend.answers[cmd];
  if (answer instanceof Error) throw answer.message;
  return typeof answer === "function" ? answer(args) : answer;
}

export async function listen(event, callback) {
  backend.listeners[event] = callback;
  return async () => delete backend.listeners[event];
}

export const getVersion = () => invoke("plugin:app|version");

export async function pickFolder() {
  return backend.answers.pick;
}
