// The update screens: at every start the page asks for a newer version and installs it at once
// behind a full-window screen; a memo in local storage lets the next start say what came.

// The progress in whole percent, halves upwards, at most 100; null when no length is known.
// Integer arithmetic, so 995 of 1000 is exactly 99.5 and becomes 100.
function updatePercent(done, total) {
  if (!(total > 0)) return null;
  return Math.min(100, Math.floor((done * 200 + total) / (2 * total)));
}

function updateProgressText(p) {
  return p === 100 ? "Installerar…" : p + " %";
}

async function checkForUpdate() {
  let info;
  try {
    info = await call("check_update");
  } catch (e) {
    return; // the next start tries again
  }
  if (!info) return;
  installUpdate(info);
}

async function installUpdate(info) {
  const fill = h("div", { class: "update-bar-fill" });
  const pct = h("div", { class: "update-pct" }, "Hämtar…");
  const screen = h("div", { class: "update-screen", role: "alertdialog", "aria-live": "polite" },
    h("div", { class: "update-card" },
      h("span", { class: "spinner big" }),
      h("h1", null, "Vrel uppdateras"),
      h("p", null, "En ny version av Vrel finns (" + info.version +
        "). Det tar bara en liten stund, och Vrel startar om av sig själv."),
      h("div", { class: "update-bar" }, fill),
      pct));
  document.body.appendChild(screen);

  let unlisten = null;
  try {
    unlisten = await listen("update-progress", (ev) => {
      const p = ev && ev.payload ? updatePercent(ev.payload.done, ev.payload.total) : null;
      if (p === null) return; // no announced length: the bar stays empty and the text "Hämtar…"
      fill.style.width = p + "%";
      pct.textContent = updateProgressText(p);
    });
  } catch (e) {
    // Without the subscription the screen still shows "Hämtar…" until the restart.
  }

  storageSet(UPDATE_KEY, JSON.stringify({ version: info.version, notes: info.notes || "" }));
  try {
    await call("install_update");
    pct.textContent = "Startar om…";
  } catch (e) {
    if (unlisten) unlisten();
    storageRemove(UPDATE_KEY);
    screen.remove();
    toast("Vrel kunde inte uppdateras just nu. Det försöker igen nästa gång Vrel startar.", { kind: "error", ms: 8000 });
  }
}

async function announceUpdate() {
  const raw = storageGet(UPDATE_KEY);
  if (raw === null) return;
  // Removed before the version is asked for, so a memo written meanwhile by a new
  // installation stays.
  storageRemove(UPDATE_KEY);
  let memo;
  try {
    memo = JSON.parse(raw);
  } catch (e) {
    return;
  }
  if (!memo || typeof memo !== "object") return;
  const running = await appVersion();
  if (running !== memo.version) return; // the update did not get installed; the next check tries again
  const text = memo.notes
    ? "Vrel har uppdaterats till version " + memo.version + ". Nytt: " + memo.notes
    : "Vrel har uppdaterats till version " + memo.version + ".";
  toast(text, { kind: "success", ms: 15000 });
}
