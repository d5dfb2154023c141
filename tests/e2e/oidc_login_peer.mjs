// A real OpenID provider on loopback for the login tests, with a headless browser in front
// of it. It listens on an ephemeral port of 127.0.0.1 and prints {"issuer": "..."}; then it
// answers one JSON line per command line on stdin:
//   {"cmd":"authorize","state":..,"nonce":..,"challenge":..,"redirect_uri":..,"client_id":..}
//       runs the authorization-code request with PKCE (S256) as a browser would for the client
//       (default "folioark-web"; "folioark-post" is registered for a secret in the form body),
//       signing in
//       the account "e2e-user" and granting consent without a form, and answers
//       {"code": "..."} taken from the redirect to redirect_uri (or {"error": "..."});
//   {"cmd":"sign","claims":{..},"kid":"rsa-e2e"}
//       answers {"token": "..."}: the claims signed RS256 with the provider's own key, for
//       logout tokens and for ID tokens the tests bend (expired, foreign audience).
//   {"cmd":"rotate","kid":"..."}
//       answers {"kid": "..."}: the provider takes a new RSA key under that kid (the old one's
//       kid may be given again), signs with it from now on and publishes only it at /jwks, as
//       a provider restarted with a new key does.
//   {"cmd":"publish","kids":["...", ...]}
//       answers {"kids": [...]}: the provider publishes exactly these keys at /jwks (each made
//       by a rotate, or "rsa-e2e"), as a provider rolling its keys over does: a new key beside
//       the old, then the old withdrawn. Signing under a kid uses that kid's own key.
//   {"cmd":"configure","clients":[..],"email":".."}  (with {"defer":true} as the argument)
//       makes the provider with these clients, the account's e-mail set, and answers
//       {"configured": true};
//   {"cmd":"browse","url":"..","redirect_uri":".."}
//       opens an authorization address as a browser would, signing the account in, and answers
//       {"location": "..."}, the redirect_uri address the browser is sent to (or {"error": ...});
//   {"cmd":"last_token_auth"}
//       answers {"basic": true|false}: whether the last request to the token endpoint carried
//       its client credentials as HTTP Basic (else they were in the form body, or absent).
// Stops on stdin EOF or SIGTERM.
import http from 'node:http';
import crypto from 'node:crypto';
import readline from 'node:readline';
import Provider from 'oidc-provider';

// Standard output carries the protocol only: the provider's own notices go to standard error.
for (const name of ['log', 'info', 'warn', 'debug']) {
  console[name] = (...args) => process.stderr.write(`${args.join(' ')}\n`);
}

let rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
// Set once rotated: the key set the provider publishes from then on.
let rotatedJwks = null;
// Every key the provider has held, by kid: a token is signed with its kid's key.
const keysByKid = new Map([['rsa-e2e', rsa]]);
const publicJwk = (kid) => {
  const { n, e, kty } = keysByKid.get(kid).publicKey.export({ format: 'jwk' });
  return { kty, n, e, kid, use: 'sig', alg: 'RS256' };
};
const rsaJwk = { ...rsa.privateKey.export({ format: 'jwk' }), kid: 'rsa-e2e', use: 'sig', alg: 'RS256' };

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const accounts = {
  'e2e-user': { sub: 'e2e-user', preferred_username: 'e2e', name: 'E2E User', email: 'e2e@example.org', email_verified: true, groups: ['readers'] },
};

const defaultClients = [{
  client_id: 'folioark-web',
  client_secret: 'e2e-secret',
  redirect_uris: ['http://127.0.0.1/oauth2-callback'],
  post_logout_redirect_uris: ['http://127.0.0.1/'],
  token_endpoint_auth_method: 'client_secret_basic',
}, {
  client_id: 'folioark-post',
  client_secret: 'e2e-post-secret',
  redirect_uris: ['http://127.0.0.1/oauth2-callback'],
  token_endpoint_auth_method: 'client_secret_post',
}];

function makeProvider(clients) {
  const made = new Provider(issuer, {
    jwks: { keys: [rsaJwk] },
    clients,
    scopes: ['openid', 'profile', 'email', 'groups'],
    claims: { openid: ['sub'], profile: ['name', 'preferred_username'], email: ['email', 'email_verified'], groups: ['groups'] },
    features: { backchannelLogout: { enabled: true }, devInteractions: { enabled: false } },
    pkce: { required: () => true },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    async findAccount(ctx, id) {
      const account = accounts[id];
      if (!account) return undefined;
      return { accountId: id, async claims() { return { ...account }; } };
    },
  });
  made.proxy = false;
  return made;
}

// With {"defer": true} as the first argument the provider is made only by the "configure"
// command (its clients, the account's e-mail), for a test that learns the redirect URI to
// register after the provider's issuer is known; until then every request answers 503.
const startup = JSON.parse(process.argv[2] ?? '{}');
let provider = startup.defer ? null : makeProvider(defaultClients);

// Every interaction is finished at once: the account signs in and consents to what it asked.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const grant = new provider.Grant({ accountId: 'e2e-user', clientId: details.params.client_id });
  grant.addOIDCScope(details.params.scope);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, {
    login: { accountId: 'e2e-user' },
    consent: { grantId },
  }, { mergeWithLastSubmission: false });
}

let callback = provider ? provider.callback() : null;
let lastTokenAuth = null;
server.on('request', (req, res) => {
  if (!provider) {
    res.statusCode = 503;
    res.end('not configured yet');
    return;
  }
  if (req.method === 'POST' && req.url.startsWith('/token')) {
    lastTokenAuth = { basic: /^basic /i.test(req.headers.authorization || '') };
  }
  if (rotatedJwks && req.method === 'GET' && req.url.startsWith('/jwks')) {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(rotatedJwks));
    return;
  }
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((e) => { res.statusCode = 500; res.end(String(e)); });
    return;
  }
  callback(req, res);
});

// The browser: follows redirects by hand, keeping the provider's cookies.
async function authorize({ state, nonce, challenge, redirect_uri: redirectUri, client_id: clientId = 'folioark-web' }) {
  const cookies = new Map();
  let url = `${issuer}/auth?${new URLSearchParams({
    client_id: clientId, response_type: 'code', scope: 'openid profile email groups',
    redirect_uri: redirectUri, state, nonce, code_challenge: challenge, code_challenge_method: 'S256',
  })}`;
  for (let hop = 0; hop < 10; hop += 1) {
    const reply = await fetch(url, {
      redirect: 'manual',
      headers: { cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') },
    });
    for (const line of reply.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
    }
    const location = reply.headers.get('location');
    if (!location) return { error: `status ${reply.status}: ${await reply.text()}` };
    const next = new URL(location, url);
    if (next.href.startsWith(redirectUri)) {
      const code = next.searchParams.get('code');
      return code ? { code } : { error: next.search };
    }
    url = next.href;
  }
  return { error: 'too many redirects' };
}

// The browser at an authorization address a person was given: follows the provider's redirects
// (signing in and consenting) until one leads to redirect_uri, and answers {"location": ...},
// the address the browser then opens.
async function browse(start, redirectUri) {
  const cookies = new Map();
  let url = start;
  for (let hop = 0; hop < 10; hop += 1) {
    const reply = await fetch(url, {
      redirect: 'manual',
      headers: { cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') },
    });
    for (const line of reply.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
    }
    const location = reply.headers.get('location');
    if (!location) return { error: `status ${reply.status}: ${await reply.text()}` };
    const next = new URL(location, url);
    if (next.href.startsWith(redirectUri)) return { location: next.href };
    url = next.href;
  }
  return { error: 'too many redirects' };
}

function sign(claims, kid = 'rsa-e2e') {
  const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
  const input = `${b64({ alg: 'RS256', typ: 'JWT', kid })}.${b64(claims)}`;
  const key = keysByKid.get(kid) ?? rsa;
  return `${input}.${crypto.sign('sha256', Buffer.from(input), key.privateKey).toString('base64url')}`;
}

process.stdout.write(`${JSON.stringify({ issuer })}\n`);
const lines = readline.createInterface({ input: process.stdin });
// Commands are answered in order, and the end of input waits for the last answer.
let queue = Promise.resolve();
lines.on('line', (line) => { queue = queue.then(() => answer(line)); });
async function answer(line) {
  let answer;
  try {
    const command = JSON.parse(line);
    if (command.cmd === 'authorize') answer = await authorize(command);
    else if (command.cmd === 'configure') {
      if (command.email) accounts['e2e-user'].email = command.email;
      provider = makeProvider(command.clients);
      callback = provider.callback();
      answer = { configured: true };
    } else if (command.cmd === 'browse') answer = await browse(command.url, command.redirect_uri);
    else if (command.cmd === 'sign') answer = { token: sign(command.claims, command.kid) };
    else if (command.cmd === 'rotate') {
      rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
      keysByKid.set(command.kid, rsa);
      rotatedJwks = { keys: [publicJwk(command.kid)] };
      answer = { kid: command.kid };
    } else if (command.cmd === 'publish') {
      rotatedJwks = { keys: command.kids.map(publicJwk) };
      answer = { kids: command.kids };
    } else if (command.cmd === 'last_token_auth') answer = lastTokenAuth ?? { error: 'no token request yet' };
    else answer = { error: `unknown command ${command.cmd}` };
  } catch (e) {
    answer = { error: String(e) };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}
const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
};
lines.on('close', () => queue.then(stop));
process.on('SIGTERM', stop);
