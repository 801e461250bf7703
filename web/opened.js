// SPDX-License-Identifier: MIT
// A classic script, which a browser runs even where it refuses the page's
// modules: opened straight from a file, Chromium and WebKit refuse them (the
// page's module script fails to load) and the page says, alone, how to serve
// it. Firefox runs them from a file as well, and there the page works as it
// does when served, and says nothing of it.
if (location.protocol === 'file:') {
  // A script's failure to load does not bubble: it is heard on its way down.
  addEventListener('error', (event) => {
    if (!(event.target instanceof HTMLScriptElement) || event.target.type !== 'module') return;
    const message = document.getElementById('message');
    message.textContent = 'Opened from a file, the page cannot start its converter in this browser, which loads its ' +
      'modules only from a web server. Serve it: in the folder the release\'s web zip unpacks to, run node serve.mjs; ' +
      'in a build of the source, node web/serve.mjs build-web/page (see the README). Then open the address it prints.';
    message.hidden = false;
    document.getElementById('status').textContent = '';
  }, true);
}
