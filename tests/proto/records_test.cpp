/*
 * Checks the JSON form of the protocol records: the exact text encode writes for each record, that
 * decode reads it back to an equal value, which keys are left out, how decode treats unknown keys
 * and wrong types, and where ObjectPath places a hash under objects/.
 */
#include "proto/records.h"

#include <gtest/gtest.h>

namespace tarnwell::proto {
namespace {

TEST(Records, EntryJsonForms) {
  Entry del{.Root = "Documents", .Path = "a/b.txt", .Rev = "r1", .Deleted = true, .Device = "d1", .Time = 5};
  // A deletion carries no hash key, yet size and mtime are still written, as 0.
  EXPECT_EQ(encode(del),
            R"({"root":"Documents","path":"a/b.txt","rev":"r1","size":0,"mtime":0,"deleted":true,"device":"d1","time":5})");
  Entry file{.Root = "R", .Path = "p", .Rev = "2", .Hash = std::string(64, 'a'), .Size = 10, .MTime = 1700000000123,
             .Time = 1700000000999};
  // An empty device and a false deleted are left out entirely, so a plain file's record ends with
  // size, mtime and time.
  EXPECT_EQ(encode(file), R"({"root":"R","path":"p","rev":"2","hash":")" + std::string(64, 'a') +
                              R"(","size":10,"mtime":1700000000123,"time":1700000000999})");
  Entry withLosers = file;
  withLosers.Losers = {del};
  // Losers nest whole Entry objects, and these must survive the round trip too.
  auto back = decode<Entry>(encode(withLosers));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, withLosers);
  EXPECT_NE(encode(withLosers).find("\"losers\":[{"), std::string::npos);
}

TEST(Records, CommitResultCarriesConflictAndCurrentOnlyOnRefusal) {
  CommitResult ok{.Entry = Entry{.Root = "R", .Path = "p", .Rev = "1"}};
  // With no conflict only the entry key appears; conflict and current are omitted.
  EXPECT_EQ(encode(ok), R"({"entry":{"root":"R","path":"p","rev":"1","size":0,"mtime":0,"time":0}})");
  CommitResult refused{.Conflict = true, .Current = Entry{.Root = "R", .Path = "p", .Rev = "9"}};
  auto j = toJson(refused);
  EXPECT_TRUE(j.contains("conflict"));
  EXPECT_EQ(j["current"]["rev"], "9");
  EXPECT_EQ(*decode<CommitResult>(encode(refused)), refused);
}

TEST(Records, OtherRecordsKeepTheirKeys) {
  Change c{.Root = "R", .Path = "p", .BaseRev = "", .Hash = "h", .Size = 1, .MTime = 2};
  // Unlike an Entry's hash or device, an empty baseRev is still written.
  EXPECT_EQ(encode(c), R"({"root":"R","path":"p","baseRev":"","hash":"h","size":1,"mtime":2})");
  Device d{.ID = "i", .Name = "n", .Platform = "Windows", .LastSeen = 3, .Current = true};
  EXPECT_EQ(encode(d), R"({"id":"i","name":"n","platform":"Windows","lastSeen":3,"current":true})");
  BoxInfo b{.Host = "u1.your-storagebox.de", .Port = 23, .Username = "u1", .HostKey = "ssh-ed25519 AAAA"};
  // ready is written even when it is false.
  EXPECT_EQ(encode(b), R"({"host":"u1.your-storagebox.de","port":23,"username":"u1","hostKey":"ssh-ed25519 AAAA","ready":false})");
  LoginRequest lr{.Email = "e", .Password = "p", .Device = {"i", "n", "Windows"}, .PublicKey = "k"};
  EXPECT_EQ(encode(lr), R"({"email":"e","password":"p","device":{"id":"i","name":"n","platform":"Windows"},"publicKey":"k"})");
  LoginResponse resp{.Token = "t", .Email = "e", .Name = "n"};
  EXPECT_EQ(encode(resp), R"({"token":"t","email":"e","name":"n"})");
  ChangesResponse ch{.Entries = {}, .Cursor = 42};
  EXPECT_EQ(encode(ch), R"({"entries":[],"cursor":42})");
  EXPECT_EQ(encode(CommitRequest{{c}}), R"({"changes":[)" + encode(c) + "]}");
}

TEST(Records, ReadersIgnoreUnknownKeysAndRefuseWrongTypes) {
  auto e = decode<Entry>(R"({"root":"R","path":"p","rev":"1","size":3,"future":{"x":1}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Size, 3);
  // A number where a string belongs, a top-level array and a loser that is not an object each make
  // decode fail rather than be skipped.
  EXPECT_FALSE(decode<Entry>(R"({"root":1})").has_value());
  EXPECT_FALSE(decode<Entry>(R"([1,2])").has_value());
  EXPECT_FALSE(decode<Entry>(R"({"losers":[1]})").has_value());
}

TEST(Records, ObjectPath) {
  std::string h = "ab12" + std::string(60, 'f');
  // Hashes of four or more characters go under two folders named by their first two pairs; "abc"
  // and "" go straight under objects/.
  EXPECT_EQ(ObjectPath(h), "objects/ab/12/" + h);
  EXPECT_EQ(ObjectPath("abc"), "objects/abc");
  EXPECT_EQ(ObjectPath(""), "objects/");
  EXPECT_EQ(ObjectPath("abcd"), "objects/ab/cd/abcd");
}

}  // namespace
}  // namespace tarnwell::proto
