// Fills the home page in from this server itself: its own address in the commands, and the
// next step that fits its state (the first administrator still to be made, or signing in and
// adding books). Under single sign-on it says how to sign in instead of offering the password
// commands and the setup, which the server refuses then; at the sign-in's return address
// (/oauth2-callback) it shows the address to copy into the command that finishes the sign-in.
// It never finishes a sign-in itself. Without script, or when the state cannot be read, the
// page keeps its first-run text.
(function () {
  'use strict';
  var origin = window.location.origin;
  var spans = document.querySelectorAll('.origin');
  for (var i = 0; i < spans.length; i++) spans[i].textContent = origin;

  var state = document.getElementById('state');
  var pending = document.getElementById('setup-pending');
  var done = document.getElementById('setup-done');

  function show(setUp, signIn) {
    pending.hidden = setUp;
    done.hidden = !setUp || signIn !== 'password';
    document.getElementById('sso').hidden = signIn === 'password';
    if (!setUp) {
      state.textContent = 'This server has no user yet: create the first administrator.';
    } else if (signIn !== 'password') {
      state.textContent = 'This server signs in through its identity provider (single sign-on).';
    } else {
      state.textContent = 'This server is set up: sign in and add your books.';
    }
    var returned = /\/oauth2-callback$/.test(window.location.pathname) &&
      new URLSearchParams(window.location.search).has('code');
    if (signIn !== 'password' && returned) {
      document.getElementById('sso-callback').hidden = false;
      document.getElementById('callback-address').textContent = window.location.href;
    }
  }

  function getJson(path) {
    return fetch(path, { headers: { Accept: 'application/json' } }).then(function (r) {
      if (!r.ok) throw new Error(path + ' answered ' + r.status);
      return r.json();
    });
  }

  Promise.all([getJson('/api/v1/setup/status'), getJson('/api/v1/public-settings').catch(function () { return {}; })])
    .then(function (answers) {
      var setUp = answers[0] && answers[0].data === true;
      show(setUp, answers[1] && answers[1].oidcEnabled ? 'oidc' : 'password');
      document.body.setAttribute('data-state', setUp ? 'set-up' : 'setup-pending');
    })
    .catch(function () {
      state.textContent = 'Could not read this server\'s setup state; the first steps below assume a new server.';
      document.body.setAttribute('data-state', 'unknown');
    });
})();
