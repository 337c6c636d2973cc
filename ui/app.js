// Start page: shows that the bridge to the core answers while the real screens are built.
"use strict";

(function () {
  const api = window.__VREL__;
  const show = (id, text, state) => {
    const el = document.getElementById(id);
    el.textContent = text;
    if (state) el.dataset.state = state;
  };

  show("inline-script", window.__inlineScriptRan ? "kördes (fel)" : "blockerade", window.__inlineScriptRan ? "bad" : "ok");

  if (!api) {
    show("version", "sidans gränssnitt saknas", "bad");
    return;
  }

  api.listen("net", (event) => {
    show("net-event", event.payload ? "ansluten" : "frånkopplad", "ok");
  });

  api.getVersion().then(
    (v) => show("version", v, "ok"),
    () => show("version", "okänd", "bad"));

  api.invoke("is_online").then(
    (online) => show("online", online ? "ja" : "nej", "ok"),
    (err) => show("online", "fel: " + (err && err.message ? err.message : String(err)), "bad"));
})();
