// The settings screen. For now: the greeting, starting with the computer and the version;
// the account cards and forms go here.

function openSettings(focusId) {
  leaveCompose().then(() => {
    S.settingsFocus = focusId || null;
    S.mode = "settings";
    renderSidebar();
    renderListHeader();
    renderMain();
  });
}

function renderSettings(main) {
  const version = h("div", { class: "app-version" });
  main.appendChild(h("div", { class: "settings" },
    h("h1", null, "Inställningar"),
    S.accounts.length ? null
      : h("p", { class: "welcome" }, "Välkommen! Börja med att lägga till ett e-postkonto. Be gärna någon hjälpa dig med detta första steg."),
    h("h2", null, "När datorn startar"),
    autostartSetting(),
    version));
  appVersion().then((v) => {
    if (v) version.textContent = "Vrel version " + v + ". Vrel uppdaterar sig själv när det startar.";
  });
}

function autostartSetting() {
  const box = h("input", { type: "checkbox", disabled: true });
  const status = h("span", { class: "setting-status" });
  const row = h("label", { class: "setting-row" }, box,
    h("span", null,
      h("b", null, "Starta Vrel automatiskt när datorn startar"),
      h("small", null, isMac()
        ? "Vrel startar då i bakgrunden, och antalet olästa vrel syns på ikonen i Dock."
        : "Vrel startar då i bakgrunden (minimerat), och antalet olästa vrel syns på ikonen i aktivitetsfältet."),
      status));
  call("get_autostart").then((on) => {
    box.checked = on === true;
    box.disabled = false;
  }, () => {
    box.checked = false;
    box.disabled = false;
  });
  box.addEventListener("change", async () => {
    const wanted = box.checked;
    box.disabled = true;
    status.textContent = "Sparar…";
    try {
      await call("set_autostart", { enabled: wanted });
      status.textContent = wanted ? "På – Vrel startar med datorn." : "Av.";
    } catch (e) {
      box.checked = !wanted;
      status.textContent = "";
      toast(errMsg(e), { kind: "error", ms: 5000 });
    }
    box.disabled = false;
  });
  return h("div", { class: "form" }, row);
}
