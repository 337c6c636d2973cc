// The settings screen: the account cards with their edit forms and two-click removal, the form
// that adds an account (provider hints, Gmail help, typed-in servers), starting at login and
// the version line.

const GMAIL_APP_PASSWORDS = "https://myaccount.google.com/apppasswords";

function openSettings(focusAccount) {
  S.settingsFocus = typeof focusAccount === "string" ? focusAccount : null;
  leaveCompose(); // saves what is being written; the screen need not wait for it
  S.mode = "settings";
  renderSidebar();
  renderList();
  renderMain();
}

function renderSettings(main) {
  const has = S.accounts.length > 0;
  const version = h("div", { class: "app-version" });
  const root = h("div", { class: "settings" });
  if (has) {
    root.appendChild(h("div", null, btn("Tillbaka till vrelen", "back", () => {
      S.mode = "empty";
      renderSidebar();
      renderList();
      renderMain();
    })));
  }
  root.appendChild(h("h1", null, "Inställningar"));
  if (!has) {
    root.appendChild(h("p", { class: "welcome" },
      "Välkommen! Börja med att lägga till ett e-postkonto. Be gärna någon hjälpa dig med detta första steg."));
  } else {
    root.appendChild(h("h2", null, "Konton"));
    for (const a of S.accounts) root.append(...accountCard(a));
  }
  root.append(h("h2", null, "Lägg till ett e-postkonto"), accountForm(),
    h("h2", null, "När datorn startar"), autostartSetting(), version);
  main.appendChild(root);
  const canUpdate = call("can_self_update").then((yes) => yes === true, () => false);
  Promise.all([appVersion(), canUpdate]).then(([v, can]) => {
    version.textContent = versionLine(v, can);
  });
}

// A build without an update feed and key cannot update itself, so the line does not say it does.
function versionLine(v, canUpdate) {
  if (!v) return "";
  return "Vrel version " + v + "." + (canUpdate ? " Vrel uppdaterar sig själv när det startar." : "");
}

// The card of one account and the holder of its edit form.
function accountCard(a) {
  const holder = h("div", { class: "pw-change" });
  const close = () => holder.replaceChildren();
  const edit = btn("Ändra", "pen", () => {
    if (holder.firstChild) close();
    else holder.appendChild(accountEditForm(a, close, "name"));
  }, "small");
  const card = h("div", { class: "account-card", "data-account": a.id },
    h("span", { class: "dot", style: "background:" + cssColor(a.color) }),
    h("div", { class: "info" },
      h("b", null, isolate(a.name)),
      h("small", null, isolate(a.email), a.label ? " · " + a.label : null),
      S.authProblems.has(a.id)
        ? h("small", { class: "acc-problem" }, "Inloggningen fungerar inte – lösenordet behöver bytas.") : null),
    edit,
    removeButton(a));
  if (S.settingsFocus === a.id) {
    holder.appendChild(accountEditForm(a, close, "password"));
    requestAnimationFrame(() => holder.scrollIntoView({ block: "center" }));
  }
  return [card, holder];
}

function removeButton(a) {
  let armed = false;
  const setLabel = (text) => {
    const span = b.querySelector("span:not(.spinner)");
    if (span) span.textContent = text;
  };
  const b = btn("Ta bort kontot", "trash", async () => {
    if (!armed) {
      armed = true;
      setLabel("Klicka igen för att ta bort");
      setTimeout(() => {
        armed = false;
        if (b.isConnected && !b.classList.contains("busy")) setLabel("Ta bort kontot");
      }, 4000);
      return;
    }
    await busy(b, "Tar bort…", async () => {
      try {
        await call("remove_account", { id: a.id });
        const list = await call("get_accounts");
        S.accounts = Array.isArray(list) ? list : [];
        if (S.account === a.id) {
          S.account = S.accounts.length ? S.accounts[0].id : null;
          S.folder = "inbox";
          S.messages = [];
          S.view = null;
          S.folderCounts = {};
          S.lastSync = null; // the status line spoke of the removed account's list
          await loadFolders();
        }
        toast("Kontot togs bort från programmet.", { kind: "success" });
      } catch (e) {
        toast(errMsg(e), { kind: "error" });
      }
    });
    renderSidebar();
    renderList();
    renderMain();
    if (S.account) reloadList();
    // The removed account's unread mail must leave the window title and the badge.
    refreshCounts();
  }, "danger small");
  return b;
}

// A password input with its "Visa"/"Dölj" switch.
function passwordInput() {
  const input = h("input", { type: "password", spellcheck: "false", autocomplete: "off" });
  const toggle = h("button", { type: "button", class: "btn small", onclick: () => {
    const show = input.type === "password";
    input.type = show ? "text" : "password";
    toggle.textContent = show ? "Dölj" : "Visa";
  } }, "Visa");
  return { row: h("div", { class: "pw-row" }, input, toggle), input };
}

function errorArea() {
  const el = h("div", { class: "form-errors" });
  return {
    el,
    clear: () => el.replaceChildren(),
    show: (text) => el.replaceChildren(h("div", { class: "error-box", role: "alert" }, text)),
  };
}

// Spaces and tabs at the ends of lines go, then the line breaks at both ends.
function cleanSignature(text) {
  return String(text || "").replace(/\r\n?/g, "\n").split("\n").map((l) => l.replace(/[ \t]+$/, "")).join("\n")
    .replace(/^\n+|\n+$/g, "");
}

function accountEditForm(a, close, focus) {
  const name = h("input", { type: "text", value: a.name || "" });
  const sig = h("textarea", { class: "sig-input", rows: "4", maxlength: "1000",
    placeholder: "t.ex.\nVänliga hälsningar\nAnna\n070-123 45 67" });
  sig.value = a.signature || "";
  const pw = passwordInput();
  const servers = a.provider === "custom" ? serverFields(a, a.email) : null;
  const errors = errorArea();
  const save = h("button", { type: "submit", class: "btn primary" }, h("span", null, "Spara"));
  // tabindex: while "Spara" is busy (and so disabled) the focus waits on the form, inside the
  // holder, so that a redraw of the screen in the meantime keeps the form and what was typed.
  // novalidate: every check is the core's, whose Swedish sentence shows in the error area.
  const form = h("form", { class: "form", autocomplete: "off", novalidate: true, tabindex: "-1" },
    field("Ditt namn (visas för dem som får dina vrel)", name),
    field("Signatur (läggs till sist i nya vrel, kan lämnas tom)", sig),
    field("Nytt lösenord (lämna tomt om lösenordet inte ska bytas)", pw.row),
    a.password_help ? h("div", { class: "info-box" }, a.password_help) : null,
    servers ? servers.el : null,
    errors.el,
    h("div", { class: "row" }, save, btn("Avbryt", null, () => {
      S.settingsFocus = null;
      close();
    })));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (form.contains(document.activeElement)) form.focus({ preventScroll: true });
    saveAccountEdit(a, { name, sig, pw: pw.input, servers, errors, save, close });
  });
  requestAnimationFrame(() => (focus === "password" ? pw.input : name).focus());
  return form;
}

async function saveAccountEdit(a, f) {
  f.errors.clear();
  const newName = f.name.value.trim();
  const newSig = cleanSignature(f.sig.value);
  const nameChanged = newName !== (a.name || "") || newSig !== (a.signature || "");
  const password = f.pw.value;
  const pwChanged = password.trim() !== "";
  const srvChanged = !!f.servers && f.servers.changed();
  if (!newName) {
    f.errors.show("Skriv ditt namn.");
    f.name.focus();
    return;
  }
  if (!nameChanged && !pwChanged && !srvChanged) {
    S.settingsFocus = null;
    f.close();
    return;
  }
  const label = srvChanged ? "Kontrollerar inställningarna…" : pwChanged ? "Kontrollerar lösenordet…" : "Sparar…";
  await busy(f.save, label, async () => {
    // The login settings first: when they do not work, nothing else is saved.
    try {
      if (srvChanged) {
        await call("change_servers", { id: a.id, servers: f.servers.value(), password: pwChanged ? password : null });
      } else if (pwChanged) {
        await call("change_password", { id: a.id, password });
      }
      if (nameChanged) await call("update_account", { id: a.id, name: newName, signature: newSig });
      const list = await call("get_accounts");
      S.accounts = Array.isArray(list) ? list : S.accounts;
    } catch (e) {
      f.errors.show(errMsg(e));
      return;
    }
    const login = srvChanged || pwChanged;
    if (login) S.authProblems.delete(a.id);
    S.settingsFocus = null;
    toast(["Ändringarna för ", isolate(a.email), " är sparade." + (login ? " Vrelen hämtas nu." : "")], { kind: "success", ms: 6000 });
    renderSidebar();
    renderMain();
    if (login && a.id === S.account) syncNow();
  });
}

// A port as typed: a decimal number, else 0 (the core explains what is wrong).
function portValue(text) {
  const t = String(text == null ? "" : text).trim();
  return /^\d+$/.test(t) ? parseInt(t, 10) : 0;
}

function serverFields(init, email) {
  const v = init || {};
  const input = (attrs) => h("input", Object.assign({ type: "text", spellcheck: "false", autocapitalize: "off",
    autocorrect: "off", autocomplete: "off" }, attrs));
  const imapHost = input({ value: v.imap_host || "", placeholder: "t.ex. imap.exempel.se" });
  const imapPort = input({ value: String(v.imap_port || 993), class: "port", inputmode: "numeric",
    "aria-label": "Port för inkommande e-post" });
  const smtpHost = input({ value: v.smtp_host || "", placeholder: "t.ex. smtp.exempel.se" });
  const smtpPort = input({ value: String(v.smtp_port || 465), class: "port", inputmode: "numeric",
    "aria-label": "Port för utgående e-post" });
  const user = input({ value: v.username || "",
    placeholder: email ? "samma som e-postadressen (" + email + ")" : "samma som e-postadressen" });
  const el = h("div", { class: "server-fields" },
    field("Server för inkommande e-post (IMAP) och port", h("div", { class: "host-row" }, imapHost, imapPort)),
    field("Server för utgående e-post (SMTP) och port", h("div", { class: "host-row" }, smtpHost, smtpPort)),
    field("Användarnamn (lämna tomt om det är e-postadressen)", user),
    h("p", { class: "server-note" },
      "Vanligast är port 993 för inkommande och 465 eller 587 för utgående. Vrel använder alltid en krypterad anslutning."));
  const value = () => ({
    imap_host: imapHost.value.trim(),
    imap_port: portValue(imapPort.value),
    smtp_host: smtpHost.value.trim(),
    smtp_port: portValue(smtpPort.value),
    username: user.value.trim(),
  });
  const start = JSON.stringify(value());
  return { el, value, changed: () => JSON.stringify(value()) !== start, focus: () => imapHost.focus() };
}

// The domain of an address as typed: after the first "@", up to a second one.
function formDomain(text) {
  const t = String(text || "").trim().toLowerCase();
  const at = t.indexOf("@");
  if (at < 0) return "";
  const rest = t.slice(at + 1);
  const second = rest.indexOf("@");
  return second < 0 ? rest : rest.slice(0, second);
}

function gmailHelp() {
  const link = h("a", { href: GMAIL_APP_PASSWORDS, onclick: (ev) => {
    ev.preventDefault();
    call("open_url", { url: GMAIL_APP_PASSWORDS }).catch(() => {});
  } }, GMAIL_APP_PASSWORDS.replace(/^https:\/\//, ""));
  return h("div", { class: "info-box gmail-help" },
    h("b", null, "Gmail behöver ett app-lösenord"),
    h("ol", null,
      h("li", null, "Tvåstegsverifiering måste vara påslagen på Google-kontot."),
      h("li", null, "Öppna ", link, " och logga in."),
      h("li", null, "Skapa ett app-lösenord och ge det namnet ”Vrel”."),
      h("li", null, "Kopiera de 16 bokstäverna och klistra in dem i fältet Lösenord här ovanför.")),
    h("p", { style: "margin: 10px 0 0" },
      h("b", null, "Står det ”Inställningen är inte tillgänglig för ditt konto”? "),
      "Då är tvåstegsverifieringen inte påslagen än. Slå på den, logga ut och in på Google igen och försök sedan på nytt. " +
      "Om det fortfarande inte fungerar: lägg till ett telefonnummer som andra steg (det räcker inte med bara en nyckel)."));
}

function accountForm() {
  const name = h("input", { type: "text", placeholder: "t.ex. Anna Andersson" });
  // A text input with the e-mail keyboard: an input of type email would judge the address
  // itself, in the web view's own words, before the core is asked.
  const email = h("input", { type: "text", inputmode: "email", spellcheck: "false", autocapitalize: "off",
    autocorrect: "off", placeholder: "t.ex. anna.andersson@exempel.se" });
  const pw = passwordInput();
  const hint = h("div", { class: "hint-area" });
  const box = h("div", { class: "server-box", hidden: true });
  const errors = errorArea();
  const submit = h("button", { type: "submit", class: "btn primary" }, h("span", null, "Lägg till kontot"));
  const manual = h("button", { type: "button", class: "link-btn" }, "Ange serverinställningarna själv");
  let fields = null;
  let requestNo = 0;

  const showBox = (guess, intro) => {
    fields = serverFields(guess, email.value.trim());
    box.replaceChildren(h("div", { class: "info-box" }, intro), fields.el);
    box.hidden = false;
    manual.hidden = true;
  };
  const hideBox = () => {
    box.hidden = true;
    box.replaceChildren();
    fields = null;
  };
  manual.addEventListener("click", () => {
    const d = formDomain(email.value);
    showBox({ imap_host: d ? "imap." + d : "", imap_port: 993, smtp_host: d ? "smtp." + d : "", smtp_port: 465 },
      "Skriv in uppgifterna från e-postleverantören (de brukar finnas på leverantörens webbplats, under t.ex. ”IMAP” eller ”e-postprogram”).");
    fields.focus();
  });

  async function hints() {
    const no = ++requestNo;
    let answer = null;
    if (formDomain(email.value).includes(".")) {
      try {
        answer = await call("provider_info", { email: email.value });
      } catch (e) {
        answer = null;
      }
    }
    if (no !== requestNo) return; // a newer keystroke has asked again
    hint.replaceChildren();
    if (answer) {
      if (answer.label === "Gmail") hint.appendChild(gmailHelp());
      else if (answer.help) hint.appendChild(h("div", { class: answer.unsupported ? "error-box" : "info-box" }, answer.help));
    }
    manual.hidden = !!answer || !box.hidden;
  }
  email.addEventListener("input", () => {
    // A guess for another domain goes, unless the user has already worked on it.
    if (!box.hidden && fields && !fields.changed()) hideBox();
    hints();
  });

  const form = h("form", { class: "form", autocomplete: "off", novalidate: true },
    field("Ditt namn (visas för dem som får dina vrel)", name),
    field("E-postadress", email),
    field("Lösenord", pw.row),
    hint,
    box,
    errors.el,
    h("div", { class: "row" }, submit, manual));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    errors.clear();
    await busy(submit, fields ? "Kontrollerar uppgifterna…" : "Letar efter inställningarna… (kan ta en liten stund)", async () => {
      let r;
      try {
        r = await call("add_account", { name: name.value, email: email.value, password: pw.input.value,
          servers: fields ? fields.value() : null });
      } catch (e) {
        errors.show(errMsg(e));
        // An own domain whose mail Google handles is Gmail to the core.
        if (errKind(e) === "auth" && errMsg(e).includes("Gmail") && !hint.firstChild) hint.appendChild(gmailHelp());
        return;
      }
      if (r && r.status === "need_servers") {
        showBox(r.guess || {}, [h("b", null, "Vrel hittade inte inställningarna för den här e-postadressen. "),
          "Fråga e-postleverantören (eller titta på deras webbplats under t.ex. ”IMAP” eller ”e-postprogram”) och fyll i uppgifterna här nedanför. Det Vrel gissade står redan ifyllt."]);
        requestAnimationFrame(() => {
          box.scrollIntoView({ block: "nearest" });
          if (fields) fields.focus();
        });
        return;
      }
      if (!r || r.status !== "added" || !r.account) return;
      const acc = r.account;
      try {
        const list = await call("get_accounts");
        if (Array.isArray(list)) S.accounts = list;
      } catch (e) {
        if (!S.accounts.some((x) => x.id === acc.id)) S.accounts = S.accounts.concat([acc]);
      }
      toast(["Kontot ", isolate(acc.email), " är tillagt" + (acc.label ? " (" + acc.label + ")" : "") + ". Vrelen hämtas nu."],
        { kind: "success", ms: 6000 });
      S.account = acc.id;
      storageSet(ACCOUNT_KEY, acc.id);
      S.mode = "empty";
      S.folderCounts = {};
      await loadFolders();
      await selectFolder("inbox", true);
    });
  });
  hints();
  return form;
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
