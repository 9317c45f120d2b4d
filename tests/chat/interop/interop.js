// The official JavaScript client of the chat service, run by tst_chatinterop beside our own client.
// Usage: node interop.js HOST:PORT PUBLISH_KEY SUBSCRIBE_KEY AUTH_KEY CHANNEL
// It subscribes to the channel, answers the first message another client publishes there with one
// of its own, reads the channel's history, leaves and ends. One JSON line per event on stdout:
// subscribed, message, published, history, done (or error, with exit code 1).
'use strict';
// Debian 12's node (18) lacks the global File that the client's HTTP library expects from newer ones;
// node 18 has the class itself in node:buffer.
if (typeof File === 'undefined') globalThis.File = require('node:buffer').File;
const PubNub = require('pubnub');

const [origin, publishKey, subscribeKey, authKey, channel] = process.argv.slice(2);
const userId = 'node-interop';
const pubnub = new PubNub({ origin, ssl: false, publishKey, subscribeKey, authKey, userId });

function say(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

let ended = false;
async function end(code, reason) {
  if (ended) return;
  ended = true;
  if (reason) say({ event: 'error', reason: String(reason) });
  pubnub.unsubscribeAll();
  // Give the leave time to go out before the client is torn down.
  await new Promise((resolve) => setTimeout(resolve, 500));
  pubnub.destroy();
  if (code === 0) say({ event: 'done' });
  process.exit(code);
}

const limit = setTimeout(() => end(1, 'no message from the other client within 60 s'), 60000);

let answered = false;
async function answer(received) {
  const reply = {
    clientname: 'Node Client',
    messagetxt: 'answer to ' + received.messagetxt,
    timestamp: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
  };
  const published = await pubnub.publish({ channel, message: reply });
  say({ event: 'published', timetoken: String(published.timetoken), message: reply });
  const history = await pubnub.history({ channel, count: 100, includeTimetoken: true, stringifiedTimeToken: true });
  say({ event: 'history', messages: history.messages.map((m) => m.entry) });
  clearTimeout(limit);
  await end(0);
}

pubnub.addListener({
  status(status) {
    if (status.category === 'PNConnectedCategory') say({ event: 'subscribed' });
    else if (status.error) say({ event: 'status', category: status.category });
  },
  message(m) {
    say({ event: 'message', channel: m.channel, publisher: m.publisher, message: m.message });
    if (answered || m.publisher === userId) return;
    answered = true;
    answer(m.message).catch((error) => end(1, error && error.status ? JSON.stringify(error.status) : error));
  },
});
pubnub.subscribe({ channels: [channel] });
