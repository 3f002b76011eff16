// Fills the page's icon container with the sprite, so that every
// <use href="#i-..."> in the page finds its symbol. Loaded right after the
// container, before the rest of the body.
fetch('icons.html')
  .then(function (r) { return r.ok ? r.text() : ''; })
  .then(function (t) { if (t) document.getElementById('icon-lib-container').innerHTML = t; })
  .catch(function () {});
