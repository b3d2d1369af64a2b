// Calls the Echo service with the thrift npm package's HTTP client (JSON protocol) and
// prints what it got, in the lines of echo_client.py.
//
// usage: NODE_PATH=GEN_JS_DIR:NODE_MODULES node echo_client.js PORT PATH
const thrift = require('thrift');
const Echo = require('Echo');
const ttypes = require('echo_types');

const [port, path] = process.argv.slice(2);
const connection = thrift.createHttpConnection('127.0.0.1', Number(port), {
  path,
  protocol: thrift.TJSONProtocol,
  transport: thrift.TBufferedTransport,
  headers: {'X-Caller': 'node json'},
});
connection.on('error', (err) => {
  console.log('failed:' + err);
  process.exit(1);
});
const client = thrift.createHttpClient(Echo, connection);

(async () => {
  console.log('echo:' + await client.echo('hello from node'));
  const who = await client.whoami('X-Caller');
  console.log(`whoami:${who.remoteAddr}|${who.header}|${who.connectionId}`);
  console.log('add:' + await client.add(40, 2));
  try {
    await client.add(2147483647, 1);
    console.log('refused:no');
  } catch (e) {
    if (!(e instanceof ttypes.Refused)) throw e;
    console.log('refused:' + e.reason);
  }
})().catch((e) => {
  console.log('failed:' + e);
  process.exit(1);
});
