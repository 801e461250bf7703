// SPDX-License-Identifier: MIT
// A classic script, which a browser runs even where it refuses the page's
// modules (Chromium does from a file): opened straight from a file, the page
// says how to serve it.
if (location.protocol === 'file:') {
  document.addEventListener('DOMContentLoaded', () => {
    const message = document.getElementById('message');
    message.textContent = 'Opened from a file, the page cannot start its converter: browsers load its modules and ' +
      'its worker only from a web server. Serve it with node web/serve.mjs build-web/page (see the README) and open the address it prints.';
    message.hidden = false;
    document.getElementById('status').textContent = '';
  });
}
