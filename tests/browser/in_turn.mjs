// Answering a page's command call inside the browser without leaving a gap
// in the page's numbering of its calls, or holding the program's answer
// back from the page.
//
// The program runs a page's calls in the order the page numbered them and
// holds a call while an earlier number has not arrived (for a while: the
// number may be lost). A call a test answers itself never reaches the
// program, so the page's next calls would be held. Here the call's number
// still reaches the program, as a call of a command no window has: it is
// answered "command stubbed not found" in its turn, and only then does the
// test's answer go back, as the program's would.

const TURN_TAKEN = '{"err":"command stubbed not found"}';

// route.fulfill(response) once the program has reached the call's number.
export async function fulfill_in_turn(route, response) {
  const request = route.request();
  if (request.headers()['x-tessaron-seq']) {
    const url = new URL(request.url());
    url.pathname = '/ipc/stubbed';
    const res = await route.fetch({ url: url.href, postData: '{}' });
    const text = await res.text();
    if (text !== TURN_TAKEN) throw new Error(`the program did not take the call's turn: ${res.status()} ${text}`);
  }
  await route.fulfill(response);
}

// Answers with the command's reply {"ok": value} or {"err": text}.
export function reply_in_turn(route, reply) {
  return fulfill_in_turn(route, { status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
}

// Holds the page's answers to `name` (the calls whose arguments `match`)
// until release(): the program has the calls in their turn, only the page
// waits for the answer.
export async function hold(app, name, match = () => true) {
  let release;
  const held = new Promise((r) => { release = r; });
  await app.context.route(`**/ipc/${name}`, async (route) => {
    if (!match(JSON.parse(route.request().postData() || '{}'))) return route.fallback();
    const response = await route.fetch();
    await held;
    return route.fulfill({ response });
  });
  return release;
}
