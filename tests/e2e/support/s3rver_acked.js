#!/usr/bin/env node
'use strict';
// s3rver as the tests run it: the package's own command line and store, but a PUT (and the
// completion of a multipart upload) is answered only once the object's bytes are in its file.
// The package answers as soon as the body has passed through its hash, before its file is
// written, so a HEAD right after the answer could find the object empty or short, where an S3
// store reads back what it acknowledged; the server's check of its write then refused a write
// the store did keep.
//   s3rver_acked.js <s3rver's options>
const crypto = require('crypto');
const path = require('path');
const { Transform } = require('stream');
// The package's own dependency, wherever npm put it.
const fs = require(require.resolve('fs-extra', { paths: [path.dirname(require.resolve('s3rver/package.json'))] }));
const FilesystemStore = require('s3rver/lib/stores/filesystem');

FilesystemStore.prototype.putObject = async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.mkdirp(path.dirname(objectPath));
  const [size, md5] = await new Promise((resolve, reject) => {
    const file = fs.createWriteStream(objectPath);
    const md5Context = crypto.createHash('md5');
    let length = 0;
    file.on('error', reject).on('close', () => resolve([length, md5Context.digest('hex')]));
    if (Buffer.isBuffer(object.content)) {
      md5Context.update(object.content);
      length = object.content.length;
      file.end(object.content);
    } else {
      const hashing = new Transform({
        transform(chunk, encoding, callback) {
          md5Context.update(chunk, encoding);
          length += chunk.length;
          callback(null, chunk);
        },
      });
      object.content.on('error', reject).pipe(hashing).on('error', reject).pipe(file);
    }
  });
  await this.putMetadata(object.bucket, object.key, object.metadata, md5);
  return { size, md5 };
};

require('s3rver/bin/s3rver.js');
