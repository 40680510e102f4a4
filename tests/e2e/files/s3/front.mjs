// A local S3 server for the files tests: s3rver (which takes any
// signature) behind a front that recomputes each request's Signature
// Version 4 with the aws4 package and refuses a wrong key, secret, region,
// scope or signature, a missing x-amz-content-sha256 and x-amz- headers
// left out of the signature. Requests that pass are forwarded unsigned.
import http from 'node:http';
import aws4 from 'aws4';
import S3rver from 's3rver';

const AUTH = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$/;

function refuse(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message><RequestId>front</RequestId><Resource></Resource></Error>`);
}

// Why the request's signature is not acceptable, or null.
export function checkSignature(req, { accessKey, secret, region }) {
  const m = AUTH.exec(req.headers.authorization ?? '');
  if (!m) return ['AccessDenied', 'missing or malformed Authorization'];
  const [, key, day, reg, service, signedList, signature] = m;
  const amzDate = req.headers['x-amz-date'] ?? '';
  if (key !== accessKey) return ['InvalidAccessKeyId', 'unknown access key'];
  if (reg !== region) return ['AuthorizationHeaderMalformed', 'wrong region'];
  if (service !== 's3' || day !== amzDate.slice(0, 8)) return ['AuthorizationHeaderMalformed', 'wrong scope'];
  if (!req.headers['x-amz-content-sha256']) return ['InvalidRequest', 'missing x-amz-content-sha256'];
  const signed = signedList.split(';');
  if (!signed.includes('host')) return ['AccessDenied', 'host is not signed'];
  for (const h of Object.keys(req.headers)) {
    if (h.startsWith('x-amz-') && !signed.includes(h)) return ['AccessDenied', `unsigned header ${h}`];
  }
  const headers = {};
  for (const h of signed) headers[h] = req.headers[h] ?? '';
  const signer = new aws4.RequestSigner(
    { service: 's3', region, method: req.method, host: req.headers.host, path: req.url, headers },
    { accessKeyId: accessKey, secretAccessKey: secret },
  );
  signer.datetime = amzDate;
  if (signer.signature() !== signature) return ['SignatureDoesNotMatch', 'signature mismatch'];
  return null;
}

// Starts s3rver on a free port and the front on `port` (0: any). Returns
// { port, stop, log } where log lists the accepted requests.
export async function startS3({ port = 0, dir, accessKey, secret, region, buckets }) {
  const s3 = new S3rver({ port: 0, address: '127.0.0.1', silent: true, directory: dir, configureBuckets: buckets.map((name) => ({ name })) });
  const { port: s3port } = await s3.run();
  const log = [];
  const front = http.createServer((req, res) => {
    const why = checkSignature(req, { accessKey, secret, region });
    if (why) {
      req.resume();
      return refuse(res, 403, why[0], why[1]);
    }
    log.push({ method: req.method, url: req.url });
    const headers = { ...req.headers };
    delete headers.authorization;
    const up = http.request({ host: '127.0.0.1', port: s3port, method: req.method, path: req.url, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => refuse(res, 502, 'BadGateway', 'the store is unreachable'));
    req.pipe(up);
  });
  await new Promise((r) => front.listen(port, '127.0.0.1', r));
  return {
    port: front.address().port,
    log,
    stop: async () => {
      await new Promise((r) => front.close(r));
      await s3.close();
    },
  };
}
