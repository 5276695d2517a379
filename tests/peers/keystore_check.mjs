// Independent checks of the key store's output with Node's own crypto.
// Usage: node keystore_check.mjs <jobs-file>
// Each line of the jobs file is one job, fields separated by spaces, bytes in
// hex; one answer line per job on stdout:
//   unseal <key> <label> <blob>  -> hex of the secret, or "error <reason>"
//   verify <public-key> <message> <r||s>  -> "true" / "false"
//   fingerprint <bytes>  -> the 14-character fingerprint
//   pkcs8-public <der>  -> hex of the 65-byte public point of a PKCS#8 key
import crypto from 'node:crypto';
import fs from 'node:fs';

const MAGIC = Buffer.from('MIRRAVANE-SEALED-1\n');
const hex = (s) => Buffer.from(s ?? '', 'hex');
const b64url = (b) => b.toString('base64url');

function unseal(key, label, blob) {
  if (blob.length < MAGIC.length + 12 + 16 || !blob.subarray(0, MAGIC.length).equals(MAGIC)) {
    return 'error layout';
  }
  const nonce = blob.subarray(19, 31);
  const body = blob.subarray(31, blob.length - 16);
  const tag = blob.subarray(blob.length - 16);
  try {
    const d = crypto.createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
    d.setAAD(label);
    d.setAuthTag(tag);
    return Buffer.concat([d.update(body), d.final()]).toString('hex');
  } catch (e) {
    return 'error auth';
  }
}

function verify(pub, msg, sig) {
  if (pub.length !== 65 || pub[0] !== 4) return 'false';
  const key = crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64url(pub.subarray(1, 33)), y: b64url(pub.subarray(33)) },
    format: 'jwk',
  });
  return String(crypto.verify('sha256', msg, { key, dsaEncoding: 'ieee-p1363' }, sig));
}

// Written bit by bit on purpose: a different route from the server's shifts.
function fingerprint(data) {
  const digest = crypto.createHash('sha256').update(data).digest();
  let bits = '';
  for (const byte of digest.subarray(0, 8)) bits += byte.toString(2).padStart(8, '0');
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let out = '';
  for (let i = 0; i < 12; i++) {
    if (i === 4 || i === 8) out += '-';
    out += alphabet[parseInt(bits.slice(5 * i, 5 * i + 5), 2)];
  }
  return out;
}

function pkcs8Public(der) {
  const key = crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  const jwk = key.export({ format: 'jwk' });
  if (jwk.crv !== 'P-256') return 'error curve';
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')])
    .toString('hex');
}

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const [op, ...args] = line.split(' ');
  switch (op) {
    case 'unseal': out.push(unseal(hex(args[0]), hex(args[1]), hex(args[2]))); break;
    case 'verify': out.push(verify(hex(args[0]), hex(args[1]), hex(args[2]))); break;
    case 'fingerprint': out.push(fingerprint(hex(args[0]))); break;
    case 'pkcs8-public': out.push(pkcs8Public(hex(args[0]))); break;
    default: out.push('error op');
  }
}
process.stdout.write(out.join('\n') + '\n');
