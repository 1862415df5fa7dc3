'use strict';

(function () {
  function setStatus(text) {
    var el = document.getElementById('app-status');
    if (el) el.textContent = text;
  }

  document.addEventListener('DOMContentLoaded', function () {
    setStatus('管理器已启动。');
  });
})();
