// Formatting of dates, sizes, addresses and folder names.

function pad2(n) {
  return n < 10 ? "0" + n : String(n);
}

function hhmm(d) {
  return pad2(d.getHours()) + ":" + pad2(d.getMinutes());
}

// The date of a list row; `now` (ms) is for tests.
function fmtShort(ts, now) {
  if (!ts) return "";
  const d = new Date(ts * 1000);
  const n = new Date(now === undefined ? Date.now() : now);
  const today = new Date(n.getFullYear(), n.getMonth(), n.getDate()).getTime();
  if (d.getTime() >= today) return "Idag " + hhmm(d);
  if (d.getTime() >= today - 86400000) return "Igår " + hhmm(d);
  const day = d.getDate() + " " + MONTHS[d.getMonth()];
  if (d.getFullYear() === n.getFullYear()) return day;
  return day + " " + String(d.getFullYear()).padStart(4, "0");
}

// "måndag 3 mars 2025 kl. 14:07", from the web view's own Swedish calendar names.
function fmtLong(ts) {
  if (!ts) return "";
  const d = new Date(ts * 1000);
  return d.toLocaleDateString("sv-SE", { weekday: "long", day: "numeric", month: "long", year: "numeric" }) +
    " kl. " + hhmm(d);
}

const SIZE_MB = new Intl.NumberFormat("sv-SE", { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });

function fmtSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + " byte";
  if (n < 1024 * 1024) return Math.round(n / 1024) + " kB";
  return SIZE_MB.format(n / (1024 * 1024)) + " MB";
}

function fmtAddr(p) {
  const name = (p && p.name) || "";
  const addr = (p && p.addr) || "";
  if (!name || name === addr) return addr;
  const shown = /[,;"<>@]/.test(name) ? '"' + name.replace(/"/g, "") + '"' : name;
  return shown + " <" + addr + ">";
}

function displayName(name, addr) {
  return name || addr || "(okänd)";
}

function currentAccount() {
  return S.accounts.find((a) => a.id === S.account) || null;
}

function myAddress() {
  const a = currentAccount();
  return a ? String(a.email || "").toLowerCase() : "";
}

function folderLabel(key) {
  const std = FOLDERS.find((f) => f.key === key);
  if (std) return std.label;
  const own = S.userFolders.find((f) => f.key === key);
  return own ? own.label : "";
}

function isUserFolder(key) {
  return typeof key === "string" && key.startsWith("u:");
}

function listKey() {
  return S.account + "|" + S.folder;
}
