#include "accounts/accounts_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "accounts/presets.h"
#include "temp_dir.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Account custom_account() {
  Account a;
  a.id = "anna@example.se";
  a.name = "Anna \"Nisse\" Ö";
  a.email = "anna@example.se";
  a.provider = "custom";
  a.imap_host = "imap.example.se";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.se";
  a.smtp_port = 587;
  a.color = "#3b7dd8";
  a.signature = "Hälsningar\nAnna\\\t";
  a.username = "";
  apply_provider(a);
  return a;
}

Account gmail_account() {
  Account a;
  a.id = "bo@gmail.com";
  a.name = "Bo";
  a.email = "bo@gmail.com";
  a.color = "#2e9e6a";
  apply_preset(a, *provider_by_key("gmail"));
  apply_provider(a);
  return a;
}

const char* kCustomObject =
    "  {\n"
    "    \"id\": \"anna@example.se\",\n"
    "    \"name\": \"Anna \\\"Nisse\\\" Ö\",\n"
    "    \"email\": \"anna@example.se\",\n"
    "    \"provider\": \"custom\",\n"
    "    \"imap_host\": \"imap.example.se\",\n"
    "    \"imap_port\": 993,\n"
    "    \"smtp_host\": \"smtp.example.se\",\n"
    "    \"smtp_port\": 587,\n"
    "    \"color\": \"#3b7dd8\",\n"
    "    \"signature\": \"Hälsningar\\nAnna\\\\\\t\",\n"
    "    \"username\": \"\",\n"
    "    \"label\": \"imap.example.se\",\n"
    "    \"password_help\": \"Samma lösenord som när du loggar in på e-postleverantörens webbvrel.\",\n"
    "    \"app_password\": false\n"
    "  }";

TEST(AccountsFile, WritesTheTwoSpaceLayoutByteForByte) {
  test::TempDir dir;
  ASSERT_TRUE(write_accounts_file(dir.path(), {}).ok());
  EXPECT_EQ(read_file(dir.path() / "konton.json"), "[]");

  ASSERT_TRUE(write_accounts_file(dir.path(), {custom_account()}).ok());
  EXPECT_EQ(read_file(dir.path() / "konton.json"), std::string("[\n") + kCustomObject + "\n]");

  ASSERT_TRUE(write_accounts_file(dir.path(), {custom_account(), gmail_account()}).ok());
  const std::string gmail_object =
      "  {\n"
      "    \"id\": \"bo@gmail.com\",\n"
      "    \"name\": \"Bo\",\n"
      "    \"email\": \"bo@gmail.com\",\n"
      "    \"provider\": \"gmail\",\n"
      "    \"imap_host\": \"imap.gmail.com\",\n"
      "    \"imap_port\": 993,\n"
      "    \"smtp_host\": \"smtp.gmail.com\",\n"
      "    \"smtp_port\": 465,\n"
      "    \"color\": \"#2e9e6a\",\n"
      "    \"signature\": \"\",\n"
      "    \"username\": \"\",\n"
      "    \"label\": \"Gmail\",\n"
      "    \"password_help\": \"" + std::string(provider_by_key("gmail")->help) + "\",\n"
      "    \"app_password\": true\n"
      "  }";
  EXPECT_EQ(read_file(dir.path() / "konton.json"), std::string("[\n") + kCustomObject + ",\n" + gmail_object + "\n]");
  EXPECT_FALSE(fs::exists(dir.path() / "konton.json.tmp"));
}

TEST(AccountsFile, CompactFormHasTheFourteenKeysWithoutSpaces) {
  EXPECT_EQ(serialize_account(gmail_account()),
            "{\"id\":\"bo@gmail.com\",\"name\":\"Bo\",\"email\":\"bo@gmail.com\",\"provider\":\"gmail\","
            "\"imap_host\":\"imap.gmail.com\",\"imap_port\":993,\"smtp_host\":\"smtp.gmail.com\",\"smtp_port\":465,"
            "\"color\":\"#2e9e6a\",\"signature\":\"\",\"username\":\"\",\"label\":\"Gmail\",\"password_help\":\"" +
                std::string(provider_by_key("gmail")->help) + "\",\"app_password\":true}");
}

TEST(AccountsFile, WhatIsWrittenLoadsBackUnchanged) {
  test::TempDir dir;
  std::vector<Account> list = {custom_account(), gmail_account()};
  ASSERT_TRUE(write_accounts_file(dir.path(), list).ok());
  EXPECT_EQ(load_accounts(dir.path()), list);
}

const char* kValid =
    R"({"id":"a@x.se","name":"A","email":"a@x.se","provider":"custom","imap_host":"imap.x.se",)"
    R"("imap_port":993,"smtp_host":"smtp.x.se","smtp_port":465,"color":"#000000")";

struct FileCase {
  const char* what;
  std::string text;
  size_t accounts;  // 0: the whole file is refused
};

class AccountsFileReading : public ::testing::TestWithParam<FileCase> {};

TEST_P(AccountsFileReading, AcceptsOrRefusesTheWholeFile) {
  test::TempDir dir;
  write_file(dir.path() / "konton.json", GetParam().text);
  auto list = load_accounts(dir.path());
  EXPECT_EQ(list.size(), GetParam().accounts) << GetParam().what;
  // Loading never touches the file.
  EXPECT_EQ(read_file(dir.path() / "konton.json"), GetParam().text);
}

std::string obj(const std::string& extra = "") { return std::string(kValid) + extra + "}"; }
std::string two(const std::string& second) { return "[" + obj() + "," + second + "]"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountsFileReading,
    ::testing::Values(
        FileCase{"one valid object", "[" + obj() + "]", 1},
        FileCase{"any layout and white space", " \r\n\t[ " + obj() + " ]\n\n ", 1},
        FileCase{"optional keys present", "[" + obj(R"(,"signature":"s","username":"u")") + "]", 1},
        FileCase{"unknown and derived keys skipped, even repeated",
                 "[" + obj(R"(,"label":1,"label":[{}],"x":null,"app_password":"yes")") + "]", 1},
        FileCase{"array form with optional values left off",
                 R"([["b@x.se","B","b@x.se","custom","i",143,"s",25,"#111111"]])", 1},
        FileCase{"array form with all eleven",
                 R"([["b@x.se","B","b@x.se","custom","i",143,"s",25,"#111111","sig","user"]])", 1},
        FileCase{"empty array", "[]", 0},
        FileCase{"a missing colour empties the list", two(R"({"id":"b@x.se","name":"B","email":"b@x.se",)"
                                                          R"("provider":"custom","imap_host":"i","imap_port":1,)"
                                                          R"("smtp_host":"s","smtp_port":2})"),
                 0},
        FileCase{"port 70000", two(R"({"id":"b","name":"B","email":"b","provider":"c","imap_host":"i",)"
                                   R"("imap_port":70000,"smtp_host":"s","smtp_port":2,"color":"#1"})"),
                 0},
        FileCase{"port 993.0", two(R"({"id":"b","name":"B","email":"b","provider":"c","imap_host":"i",)"
                                   R"("imap_port":993.0,"smtp_host":"s","smtp_port":2,"color":"#1"})"),
                 0},
        FileCase{"negative port", "[" + std::string(R"({"id":"b","name":"B","email":"b","provider":"c",)") +
                                      R"("imap_host":"i","imap_port":-1,"smtp_host":"s","smtp_port":2,"color":"#1"}])",
                 0},
        FileCase{"repeated id", "[" + obj(R"(,"id":"c@x.se")") + "]", 0},
        FileCase{"signature not a string", "[" + obj(R"(,"signature":null)") + "]", 0},
        FileCase{"text after the array", "[" + obj() + "] x", 0},
        FileCase{"two arrays", "[" + obj() + "][]", 0},
        FileCase{"not an array", obj(), 0},
        FileCase{"array form too short", R"([["b","B","b","c","i",1,"s",2]])", 0},
        FileCase{"array form too long", R"([["b","B","b","c","i",1,"s",2,"#1","","","x"]])", 0},
        FileCase{"invalid UTF-8 outside strings", "[" + obj() + "]\xff", 0},
        FileCase{"invalid UTF-8 in a skipped value", "[" + obj(",\"x\":\"\xc3\x28\"") + "]", 0},
        FileCase{"empty file", "", 0}));

TEST(AccountsFile, MissingFileGivesNoAccounts) {
  test::TempDir dir;
  EXPECT_TRUE(load_accounts(dir.path()).empty());
}

TEST(AccountsFile, DerivedValuesComeFromTheProviderNotTheFile) {
  test::TempDir dir;
  write_file(dir.path() / "konton.json",
             "[" + obj(R"(,"label":"Fel","password_help":"Fel","app_password":true)") + "]");
  auto list = load_accounts(dir.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "imap.x.se");
  EXPECT_EQ(list[0].password_help, DEFAULT_PASSWORD_HELP);
  EXPECT_FALSE(list[0].app_password);
}

TEST(AccountsFile, PresetAccountComesBackWithThePresetServers) {
  test::TempDir dir;
  write_file(dir.path() / "konton.json",
             R"([{"id":"bo@gmail.com","name":"Bo","email":"bo@gmail.com","provider":"gmail",)"
             R"("imap_host":"old.example","imap_port":143,"smtp_host":"old.example","smtp_port":25,"color":"#1"},)"
             R"({"id":"c@x.se","name":"C","email":"c@x.se","provider":"nosuchpreset",)"
             R"("imap_host":"imap.x.se","imap_port":143,"smtp_host":"smtp.x.se","smtp_port":25,"color":"#2"}])");
  auto list = load_accounts(dir.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].imap_host, "imap.gmail.com");
  EXPECT_EQ(list[0].imap_port, 993);
  EXPECT_EQ(list[0].smtp_host, "smtp.gmail.com");
  EXPECT_EQ(list[0].smtp_port, 465);
  EXPECT_EQ(list[0].label, "Gmail");
  EXPECT_TRUE(list[0].app_password);
  // A key that names no preset keeps its servers and counts as custom.
  EXPECT_EQ(list[1].imap_host, "imap.x.se");
  EXPECT_EQ(list[1].imap_port, 143);
  EXPECT_EQ(list[1].label, "imap.x.se");
}

TEST(AccountsFile, UnreadableFileIsMovedAsideBeforeTheFirstWrite) {
  test::TempDir dir;
  const std::string broken = "[" + obj() + "," + obj() + " trasig";
  write_file(dir.path() / "konton.json", broken);
  ASSERT_TRUE(load_accounts(dir.path()).empty());

  ASSERT_TRUE(write_accounts_file(dir.path(), {gmail_account()}).ok());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("konton.json.trasig-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_EQ(load_accounts(dir.path()), std::vector<Account>{gmail_account()});

  // The new file reads fine, so the next write simply replaces it.
  ASSERT_TRUE(write_accounts_file(dir.path(), {}).ok());
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(read_file(dir.path() / "konton.json"), "[]");
}

TEST(AccountsFile, FailedWriteLeavesTheOldFileIntact) {
  test::TempDir dir;
  ASSERT_TRUE(write_accounts_file(dir.path(), {gmail_account()}).ok());
  auto before = read_file(dir.path() / "konton.json");
  fs::create_directory(dir.path() / "konton.json.tmp");  // the temporary file cannot be opened

  auto s = write_accounts_file(dir.path(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Other);
  EXPECT_TRUE(s.error().message.starts_with("Det gick inte att läsa eller skriva en fil (")) << s.error().message;
  EXPECT_TRUE(s.error().message.ends_with(").")) << s.error().message;
  EXPECT_EQ(read_file(dir.path() / "konton.json"), before);
}

TEST(AccountsFile, LoginNameAndLookups) {
  Account a = custom_account();
  a.username = "  \t ";
  EXPECT_EQ(login_name(a), "anna@example.se");
  a.username = " anna.s \u00a0";
  EXPECT_EQ(login_name(a), "anna.s");

  std::vector<Account> list = {custom_account(), gmail_account()};
  EXPECT_EQ(find_account_by_key(list, "bo@gmail.com"), 1u);
  EXPECT_EQ(find_account_by_key(list, "Bo@gmail.com"), std::nullopt);
  EXPECT_EQ(clone_account(list[1]), list[1]);
}

struct ServersCase {
  const char* json;
  std::optional<Servers> want;
  const char* reason;
};

TEST(AccountsFile, ServerSettingsFromValue) {
  const ServersCase cases[] = {
      {R"({"imap_host":"i","imap_port":993,"smtp_host":"s","smtp_port":465})", Servers{"i", 993, "s", 465, ""}, ""},
      {R"({"imap_host":"i","imap_port":0,"smtp_host":"s","smtp_port":65535,"username":"u","x":1})",
       Servers{"i", 0, "s", 65535, "u"}, ""},
      {R"(["i",143,"s",587])", Servers{"i", 143, "s", 587, ""}, ""},
      {R"(["i",143,"s",587,"u"])", Servers{"i", 143, "s", 587, "u"}, ""},
      {R"({"imap_host":"i","imap_port":993,"smtp_host":"s"})", std::nullopt, "missing field `smtp_port`"},
      // Any typed integer is read; its range is checked with the other settings.
      {R"({"imap_host":"i","imap_port":70000,"smtp_host":"s","smtp_port":-5})", Servers{"i", 70000, "s", -5, ""}, ""},
      // Too long for the parser's integers (it reads them as floating point): still out of range.
      {R"({"imap_host":"i","imap_port":100000000000000000000,"smtp_host":"s","smtp_port":-100000000000000000000})",
       Servers{"i", std::numeric_limits<int64_t>::max(), "s", std::numeric_limits<int64_t>::min(), ""}, ""},
      {R"({"imap_host":"i","imap_port":993.0,"smtp_host":"s","smtp_port":1})", std::nullopt,
       "invalid type: floating point `993.0`, expected u16"},
      {R"({"imap_host":"i","imap_port":993.5,"smtp_host":"s","smtp_port":1})", std::nullopt,
       "invalid type: floating point `993.5`, expected u16"},
      {R"({"imap_host":"i","imap_port":"993","smtp_host":"s","smtp_port":1})", std::nullopt,
       "invalid type: string \"993\", expected u16"},
      {R"({"imap_host":1,"imap_port":1,"smtp_host":"s","smtp_port":1})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"imap_host":"i","imap_port":1,"smtp_host":"s","smtp_port":1,"username":null})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"(["i",143,"s"])", std::nullopt, "invalid length 3, expected struct Servers with 5 elements"},
      {R"("i")", std::nullopt, "invalid type: string \"i\", expected struct Servers"},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto got = server_settings_from_value(nlohmann::json::parse(c.json), reason);
    EXPECT_EQ(got, c.want) << c.json;
    EXPECT_EQ(reason, c.reason) << c.json;
  }
}

}  // namespace
}  // namespace vrel
