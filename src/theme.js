// Palette switch: applied from the head so the first paint already has the
// stored palette; the toggle sits before the user avatar of the page header.
(function () {
  'use strict';
  var KEY = 'corvane_theme';
  var SVG_NS = 'http://www.w3.org/2000/svg';

  function storedTheme() {
    try { return localStorage.getItem(KEY); } catch (e) { return null; }
  }

  function applyTheme(value) {
    if (value === 'light') {
      document.documentElement.setAttribute('data-theme', 'light');
    } else {
      document.documentElement.removeAttribute('data-theme');
    }
  }

  function applyStoredTheme() {
    applyTheme(storedTheme());
  }

  function isLight() {
    return document.documentElement.getAttribute('data-theme') === 'light';
  }

  function iconUse(id) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    var use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#' + id);
    svg.appendChild(use);
    return svg;
  }

  function refreshToggles() {
    var light = isLight();
    var label = light ? 'Switch to dark mode' : 'Switch to light mode';
    var buttons = document.querySelectorAll('.theme-toggle-btn');
    for (var i = 0; i < buttons.length; i++) {
      var btn = buttons[i];
      btn.replaceChildren(iconUse(light ? 'i-moon' : 'i-sun'));
      btn.title = label;
      btn.setAttribute('aria-label', label);
    }
  }

  function toggleTheme() {
    var current = storedTheme() || 'dark';
    var next = current === 'dark' ? 'light' : 'dark';
    try { localStorage.setItem(KEY, next); } catch (e) { /* storage off: still switch this page */ }
    applyTheme(next);
    refreshToggles();
  }

  function initThemeToggle() {
    var target = document.getElementById('user-avatar') ||
                 document.querySelector('.st-user-avatar') ||
                 document.querySelector('.hist-user-avatar');
    if (!target || !target.parentNode) return;
    if (!target.parentNode.querySelector(':scope > .theme-toggle-btn')) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'theme-toggle-btn';
      btn.addEventListener('click', toggleTheme);
      target.parentNode.insertBefore(btn, target);
    }
    refreshToggles();
  }

  applyStoredTheme();
  window.applyStoredTheme = applyStoredTheme;
  window.toggleTheme = toggleTheme;
  window.initThemeToggle = initThemeToggle;

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', initThemeToggle);
  } else {
    initThemeToggle();
  }
})();
