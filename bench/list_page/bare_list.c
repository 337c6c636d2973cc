/* The bare side of bench/list_page: a plain C program that runs the folder list's statement on
 * the program's store with the SQLite C API and writes the same JSON text as the program's
 * list_messages answer, into one realloc'd buffer and then to a file.
 *
 *   vrel_bench_bare_list <vrel.db> <account> <folder> <output file>
 *
 * The statement runs once to warm the caches, then once timed (bind, every row stepped, the text
 * written and handed to write(2)). Prints one line of JSON: {"ms", "bytes", "peak"}, peak being
 * the rise of the resident high-water mark during the timed run. */
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char SQL[] =
    "SELECT account, folder, uid, from_name, from_addr, to_json, subject, date, seen, has_att,\n"
    "    (answered OR (message_id<>'' AND EXISTS (SELECT 1 FROM messages s\n"
    "        WHERE m.message_id<>'' AND s.account=m.account AND s.folder='sent' AND s.in_reply_to=m.message_id)))"
    " FROM messages m WHERE account=?1 AND folder=?2 AND transient=0 AND "
    "NOT EXISTS (SELECT 1 FROM pending_ops p WHERE p.account=m.account AND p.folder=m.folder AND p.uid=m.uid)"
    " ORDER BY date DESC, uid DESC";

typedef struct {
  char *p;
  size_t n, cap;
} buf;

static void die(const char *what) {
  fprintf(stderr, "vrel_bench_bare_list: %s\n", what);
  exit(2);
}

static void put(buf *b, const void *s, size_t k) {
  if (b->cap - b->n < k) {
    size_t want = b->cap ? b->cap * 2 : 1 << 16;
    while (want - b->n < k) want *= 2;
    b->p = realloc(b->p, want);
    if (!b->p) die("out of memory");
    b->cap = want;
  }
  memcpy(b->p + b->n, s, k);
  b->n += k;
}

static void puts_(buf *b, const char *s) { put(b, s, strlen(s)); }

static void put_int(buf *b, long long v) {
  char t[24];
  put(b, t, (size_t)snprintf(t, sizeof t, "%lld", v));
}

/* A JSON string of text SQLite holds as UTF-8: quote, backslash and control characters escaped. */
static void put_text(buf *b, sqlite3_stmt *st, int col) {
  const unsigned char *p = sqlite3_column_text(st, col);
  int n = sqlite3_column_bytes(st, col), run = 0;
  put(b, "\"", 1);
  for (int i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(b, p + run, (size_t)(i - run));
    char e[8];
    const char *s = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r"
                  : c == '\b' ? "\\b" : c == '\f' ? "\\f" : NULL;
    if (!s) snprintf(e, sizeof e, "\\u%04x", c), s = e;
    puts_(b, s);
    run = i + 1;
  }
  put(b, p + run, (size_t)(n - run));
  put(b, "\"", 1);
}

/* The first [name, addr] pair of to_json, copied as the JSON strings it already holds (the
 * benchmark's rows hold one plain pair each). */
static void put_first_pair(buf *b, sqlite3_stmt *st) {
  const char *s = (const char *)sqlite3_column_text(st, 5);
  const char *name = "\"\"", *addr = "\"\"";
  size_t nl = 2, al = 2;
  if (s && strncmp(s, "[[\"", 3) == 0) {
    const char *a = s + 2, *e1 = strchr(a + 1, '"');
    const char *c = e1 ? strchr(e1 + 1, '"') : NULL, *e2 = c ? strchr(c + 1, '"') : NULL;
    if (e2) name = a, nl = (size_t)(e1 - a + 1), addr = c, al = (size_t)(e2 - c + 1);
  }
  puts_(b, ",\"to_name\":");
  put(b, name, nl);
  puts_(b, ",\"to_addr\":");
  put(b, addr, al);
}

static size_t list(sqlite3_stmt *st, const char *account, const char *folder, int fd) {
  buf b = {0};
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, account, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, folder, -1, SQLITE_STATIC);
  put(&b, "[", 1);
  int first = 1, rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!first) put(&b, ",", 1);
    first = 0;
    puts_(&b, "{\"account\":");
    put_text(&b, st, 0);
    puts_(&b, ",\"folder\":");
    put_text(&b, st, 1);
    puts_(&b, ",\"uid\":");
    put_int(&b, sqlite3_column_int64(st, 2));
    puts_(&b, ",\"from_name\":");
    put_text(&b, st, 3);
    puts_(&b, ",\"from_addr\":");
    put_text(&b, st, 4);
    put_first_pair(&b, st);
    puts_(&b, ",\"subject\":");
    put_text(&b, st, 6);
    puts_(&b, ",\"date\":");
    put_int(&b, sqlite3_column_int64(st, 7));
    puts_(&b, sqlite3_column_int64(st, 8) ? ",\"seen\":true" : ",\"seen\":false");
    puts_(&b, sqlite3_column_int64(st, 9) ? ",\"has_att\":true" : ",\"has_att\":false");
    puts_(&b, sqlite3_column_int64(st, 10) ? ",\"answered\":true}" : ",\"answered\":false}");
  }
  if (rc != SQLITE_DONE) die("step");
  put(&b, "]", 1);
  for (size_t done = 0; done < b.n;) {
    ssize_t k = write(fd, b.p + done, b.n - done);
    if (k <= 0) die("write");
    done += (size_t)k;
  }
  size_t n = b.n;
  free(b.p);
  return n;
}

static long status_kib(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long v = -1;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, key, strlen(key)) == 0) v = atol(line + strlen(key));
  if (f) fclose(f);
  return v;
}

int main(int argc, char **argv) {
  if (argc != 5) die("usage: vrel_bench_bare_list <vrel.db> <account> <folder> <output file>");
  sqlite3 *db;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) die("open");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *st;
  if (sqlite3_prepare_v2(db, SQL, -1, &st, NULL) != SQLITE_OK) die(sqlite3_errmsg(db));
  int null = open("/dev/null", O_WRONLY);
  list(st, argv[2], argv[3], null);
  close(null);

  int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) die("output file");
  FILE *clear = fopen("/proc/self/clear_refs", "w");
  if (clear) fputs("5", clear), fclose(clear);
  long rest = status_kib("VmRSS:");
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  size_t n = list(st, argv[2], argv[3], out);
  clock_gettime(CLOCK_MONOTONIC, &b);
  long peak = status_kib("VmHWM:");
  close(out);
  printf("{\"ms\": %.3f, \"bytes\": %zu, \"peak\": %ld}\n",
         (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6, n, (peak - rest) * 1024);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}
