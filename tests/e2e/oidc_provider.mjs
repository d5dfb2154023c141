// A real OpenID provider on loopback for the OIDC client tests. It listens on an ephemeral
// port of 127.0.0.1, publishes an RSA and an EC signing key, and prints one JSON line:
//   {"issuer": "...", "id_token": "..."}
// where id_token is an RS256 token signed with the provider's own RSA key by node's crypto,
// for checking that the fetched key set verifies what the provider signs. Stops on stdin EOF
// or SIGTERM.
import http from 'node:http';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const rsaJwk = { ...rsa.privateKey.export({ format: 'jwk' }), kid: 'rsa-e2e', use: 'sig', alg: 'RS256' };
const ecJwk = { ...ec.privateKey.export({ format: 'jwk' }), kid: 'ec-e2e', use: 'sig', alg: 'ES256' };

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  jwks: { keys: [rsaJwk, ecJwk] },
  clients: [{
    client_id: 'folioark-web',
    client_secret: 'e2e-secret',
    redirect_uris: ['http://127.0.0.1/oauth2-callback'],
  }],
  features: { backchannelLogout: { enabled: true } },
});
server.on('request', provider.callback());

const b64 = (value) => Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64url');
const now = Math.floor(Date.now() / 1000);
const input = `${b64({ alg: 'RS256', typ: 'JWT', kid: 'rsa-e2e' })}.${b64({
  iss: issuer, sub: 'e2e-user', aud: 'folioark-web', iat: now, exp: now + 600, nonce: 'e2e-nonce',
})}`;
const signature = crypto.sign('sha256', Buffer.from(input), rsa.privateKey).toString('base64url');
process.stdout.write(`${JSON.stringify({ issuer, id_token: `${input}.${signature}` })}\n`);

const stop = () => server.close(() => process.exit(0));
process.stdin.on('end', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
