// The browser tests' own extension. It is remote-controlled by the test over
// plain HTTP on 127.0.0.1 (config.json, written by the test, names the URL):
// each POST carries the result of the previous command, and its answer is the
// next command. Native messages and the port's disconnection are kept in an
// inbox, in the order they arrive, until a "receive" command takes them.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;

let port = null;
const inbox = [];
let waiting = null;  // the resolver of a "receive" that found the inbox empty

function arrive(item) {
  if (waiting) {
    const resolve = waiting;
    waiting = null;
    resolve(item);
  } else {
    inbox.push(item);
  }
}

const commands = {
  connect({host}) {
    port = api.runtime.connectNative(host);
    port.onMessage.addListener((message) => arrive({message}));
    port.onDisconnect.addListener((p) => {
      const error = p.error ?? api.runtime.lastError;
      arrive({disconnected: true, error: error ? String(error.message) : null});
    });
    return {};
  },
  receive() {
    return inbox.length > 0 ? inbox.shift() : new Promise((resolve) => { waiting = resolve; });
  },
  send({message}) {
    port.postMessage(message);
    return {};
  },
  disconnect() {
    port.disconnect();
    port = null;
    return {};
  },
};

async function run(command) {
  try {
    const handler = commands[command.op];
    if (!handler) throw new Error(`unknown command ${JSON.stringify(command.op)}`);
    return {ok: await handler(command)};
  } catch (e) {
    return {error: String(e)};
  }
}

async function post(url, result) {
  for (let attempt = 0; ; ++attempt) {
    try {
      const response = await fetch(url, {method: "POST", body: JSON.stringify(result)});
      return await response.json();
    } catch (e) {
      if (attempt === 0) console.log(`test server ${url} not reached, retrying: ${e}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

async function main() {
  const config = await (await fetch(api.runtime.getURL("config.json"))).json();
  let result = {ok: {id: api.runtime.id}};
  for (;;) {
    const command = await post(config.server, result);
    if (command.op === "quit") return;
    result = await run(command);
  }
}

main();
