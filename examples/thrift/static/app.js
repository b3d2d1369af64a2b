// The page's script. The build bundles it with the thrift npm package and the JavaScript
// code generated from echo.thrift into /js/app.bundle.js.
var thrift = require('thrift');
var Echo = require('Echo');

var connection = thrift.createXHRConnection(window.location.hostname, window.location.port, {
  path: '/rpc/json',
  protocol: thrift.TJSONProtocol,
  transport: thrift.TBufferedTransport,
  headers: {'X-Caller': 'browser page'},
});
var client = thrift.createXHRClient(Echo, connection);

function show(id, text) {
  document.getElementById(id).textContent = text;
}

// Each call as a promise of its outcome: the result, or the error's text.
function call(name, args) {
  return new Promise(function (resolve) {
    client[name].apply(client, args.concat([function (err, result) {
      resolve(err ? {error: err.reason || err.message || String(err)} : {result: result});
    }]));
  });
}

function echo() {
  return call('echo', [document.getElementById('text').value]).then(function (r) {
    show('echo', r.error ? 'error: ' + r.error : r.result);
  });
}

document.getElementById('form').addEventListener('submit', function (e) {
  e.preventDefault();
  echo();
});

// One call after another: the connection keeps one call in flight at a time.
echo()
  .then(function () { return call('whoami', ['X-Caller']); })
  .then(function (r) {
    show('whoami', r.error ? 'error: ' + r.error : r.result.remoteAddr + ' | ' + r.result.header);
    return call('add', [40, 2]);
  })
  .then(function (r) {
    show('add', r.error ? 'error: ' + r.error : String(r.result));
    return call('add', [2147483647, 1]);
  })
  .then(function (r) {
    show('refused', r.error ? 'refused: ' + r.error : String(r.result));
    show('state', 'done');
  })
  .catch(function (e) { show('state', 'failed: ' + e); });
