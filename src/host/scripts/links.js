// Links with target "_blank" to web, mail and phone addresses open with the desktop's default
// handler instead of navigating the window.
(function () {
  'use strict';
  const external = ['http://', 'https://', 'mailto:', 'tel:'];
  document.addEventListener('click', function (e) {
    let target = e.target;
    while (target != null) {
      if (target.matches && target.matches('a')) {
        const href = target.href;
        if (href !== '' && external.some((p) => href.startsWith(p)) &&
            target.target === '_blank') {
          window.__VELTRANE_INTERNALS__.invoke('plugin:shell|open', { path: href });
          e.preventDefault();
        }
        break;
      }
      target = target.parentElement;
    }
  });
})();
