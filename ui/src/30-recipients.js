// Recipient fields: each recipient a pill, earlier correspondents suggested while typing.

const EMAIL_RE = /^[^\s@<>(),;:"\\]+@[^\s@<>(),;:"\\]+\.[^\s@<>(),;:"\\]{2,}$/;

// Pieces between "," ";" and line feeds that stand outside quotes and angle brackets.
function splitRecipients(text) {
  const out = [];
  let cur = "";
  let inQuotes = false;
  let inBrackets = false;
  const push = () => {
    const t = cur.trim();
    if (t) out.push(t);
    cur = "";
  };
  for (const ch of String(text == null ? "" : text)) {
    if (ch === '"') inQuotes = !inQuotes;
    else if (ch === "<") inBrackets = true;
    else if (ch === ">") inBrackets = false;
    else if ((ch === "," || ch === ";" || ch === "\n") && !inQuotes && !inBrackets) {
      push();
      continue;
    }
    cur += ch;
  }
  push();
  return out;
}

function parseOne(piece) {
  const t = String(piece == null ? "" : piece).trim().replace(/[.,;]+$/, "");
  let name = "";
  let addr = t;
  const m = /^([\s\S]*)<([^<>]+)>$/.exec(t);
  if (m) {
    name = m[1].trim().replace(/^"/, "").replace(/"$/, "").trim();
    addr = m[2].trim();
  }
  addr = addr.replace(/^mailto:/i, "");
  return { name, addr, valid: EMAIL_RE.test(addr) };
}

function parseRecipients(text) {
  return splitRecipients(text).map(parseOne);
}

function joinRecipients(list) {
  return (list || []).map((r) => (r.valid ? fmtAddr(r) : r.addr)).join(", ");
}

function endsWithSeparator(text) {
  const t = String(text == null ? "" : text).replace(/\s+$/, "");
  if (!/[,;]$/.test(t)) return false;
  const quotes = (t.match(/"/g) || []).length;
  return quotes % 2 === 0 && t.lastIndexOf("<") <= t.lastIndexOf(">");
}

function recipientField(c, key, label, placeholder) {
  const input = h("input", { type: "text", autocomplete: "off", spellcheck: "false", "aria-label": label });
  const box = h("div", { class: "recip-box" });
  const el = h("div", { class: "field" }, h("label", null, label), box);
  let suggestBox = null;
  let suggestions = [];
  let active = -1;
  let requestNo = 0;
  let blurTimer = null;

  const list = () => c[key] || (c[key] = []);

  function clearError() {
    el.classList.remove("invalid");
    const fe = $(".field-error", el);
    if (fe) fe.remove();
  }

  function closeSuggestions() {
    requestNo++;
    suggestions = [];
    active = -1;
    if (suggestBox) suggestBox.remove();
    suggestBox = null;
  }

  function add(r) {
    const addr = String(r.addr || "").toLowerCase();
    if (list().some((x) => String(x.addr || "").toLowerCase() === addr)) return;
    list().push(r);
  }

  function commitText(text) {
    const parsed = splitRecipients(text).map(parseOne).filter((r) => r.addr);
    if (!parsed.length) return;
    for (const r of parsed) add(r);
    markDirty();
    clearError();
    drawPills();
  }

  function commit() {
    const text = input.value.trim();
    input.value = "";
    closeSuggestions();
    if (text) commitText(text);
  }

  function drawPills() {
    const pills = list().map((r, i) => {
      const who = r.name || r.addr;
      return h("span", { class: "pill" + (r.valid ? "" : " invalid") },
        h("button", {
          type: "button",
          class: "pill-text",
          title: r.valid ? isolateText(r.addr) + " – klicka för att ändra" : "Adressen ser inte rätt ut – klicka för att rätta",
          onclick: () => {
            commit();
            const at = list().indexOf(r);
            if (at >= 0) list().splice(at, 1);
            input.value = r.name ? fmtAddr(r) : r.addr;
            drawPills();
            input.focus();
            input.setSelectionRange(input.value.length, input.value.length);
            markDirty();
          },
        }, isolateCut(who), r.name ? h("span", { class: "pill-addr" }, isolateCut(r.addr)) : null),
        h("button", {
          type: "button",
          class: "pill-x",
          title: "Ta bort " + isolateText(who),
          "aria-label": "Ta bort " + isolateText(who),
          onclick: () => {
            const at = list().indexOf(r);
            if (at >= 0) list().splice(at, 1);
            markDirty();
            clearError(); // a complaint about the recipient goes with its pill
            drawPills();
            input.focus();
          },
        }, "×"));
    });
    // The input stays where it is, so typing goes on while pills come and go.
    for (const old of Array.from(box.children)) if (old !== input) old.remove();
    if (input.parentNode !== box) box.appendChild(input);
    for (const pill of pills) box.insertBefore(pill, input);
    input.placeholder = list().length ? "Lägg till fler…" : placeholder;
  }

  function choose(s) {
    input.value = "";
    closeSuggestions();
    add({ name: s.name || "", addr: s.addr, valid: true });
    markDirty();
    clearError();
    drawPills();
    input.focus();
  }

  function drawSuggestions() {
    if (suggestBox) suggestBox.remove();
    suggestBox = h("div", { class: "suggest" }, suggestions.map((s, i) => h("button", {
      type: "button",
      class: i === active ? "active" : null,
      tabindex: "-1",
      onmousedown: (ev) => {
        ev.preventDefault();
        choose(s);
      },
    }, isolate(s.name || s.addr), s.name ? h("span", { class: "s-addr" }, isolate(s.addr)) : null)));
    el.appendChild(suggestBox);
  }

  async function suggest() {
    const q = input.value.trim();
    if (!q) {
      closeSuggestions();
      return;
    }
    const no = ++requestNo;
    try {
      const found = await call("suggest_contacts", { account: c.account, q });
      if (no !== requestNo) return;
      const held = new Set(list().map((r) => String(r.addr || "").toLowerCase()));
      suggestions = (Array.isArray(found) ? found : []).filter((s) => !held.has(String(s.addr || "").toLowerCase()));
      active = suggestions.length ? 0 : -1;
      if (suggestions.length) drawSuggestions();
      else closeSuggestions();
    } catch (e) {
      if (no === requestNo) closeSuggestions();
    }
  }

  box.addEventListener("mousedown", (ev) => {
    if (ev.target === box) {
      ev.preventDefault();
      input.focus();
    }
  });
  input.addEventListener("input", () => {
    markDirty();
    clearError();
    const v = input.value;
    if (endsWithSeparator(v)) {
      input.value = "";
      commitText(v);
    } else {
      const pieces = splitRecipients(v);
      if (pieces.length > 1) {
        input.value = pieces[pieces.length - 1];
        commitText(pieces.slice(0, -1).join(", "));
      }
    }
    suggest();
  });
  input.addEventListener("keydown", (ev) => {
    if (suggestions.length) {
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        const n = suggestions.length;
        active = (active + (ev.key === "ArrowDown" ? 1 : -1) + n) % n;
        drawSuggestions();
        return;
      }
      if (ev.key === "Enter" || ev.key === "Tab") {
        if (active >= 0) {
          ev.preventDefault();
          choose(suggestions[active]);
          return;
        }
      }
      if (ev.key === "Escape") {
        ev.preventDefault();
        closeSuggestions();
        return;
      }
    }
    if (ev.key === "Enter") {
      ev.preventDefault();
      commit();
    } else if (ev.key === "Tab" && input.value.trim()) {
      commit(); // the focus moves on as usual
    }
  });
  input.addEventListener("focus", () => clearTimeout(blurTimer));
  input.addEventListener("blur", () => {
    clearTimeout(blurTimer);
    blurTimer = setTimeout(() => {
      if (document.activeElement !== input) commit();
    }, 120);
  });

  drawPills();
  return { el, input, key, commit };
}
