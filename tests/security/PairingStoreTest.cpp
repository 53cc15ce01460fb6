// The pairing store file: its exact format, permissions, the reader's tolerance, and how store
// objects on the same path see each other's changes.
#include "security/Crypto.h"
#include "security/Encoding.h"
#include "security/PairingFile.h"
#include "security/PairingStore.h"

#include "tests/support/TempDir.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

using namespace tidewarden::security;
using tidewarden::test::TempDir;

namespace {

// Reads in binary mode, so comparisons see the exact bytes. A file that cannot be opened gives ""
// just as an empty one does, so a test that cares about the difference has to check existence
// separately.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes straight over the file, bypassing the store's lock and its temporary file, which is how
// these tests play an outside editor. An existing file keeps its inode and mode.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The newline that ends the text adds no element: "a\nb\n" gives two lines, and so does "a\nb". A
// test that needs the final newline must look at the raw text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so 0600u matches
// only when no extra bit is set. A failed stat records a failure and yields 0, because st starts
// zeroed.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Lets a test tell a replaced file from an untouched one even when both hold the same bytes.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Every byte is n except the first, which is fixed: deviceId(1) is d1 followed by fifteen bytes of
// 01. Ids stay distinct for n from 0 to 255; beyond that the cast wraps.
DeviceId deviceId(int n) {
    DeviceId id{};
    id.fill(static_cast<std::uint8_t>(n));
    id[0] = 0xd1;
    return id;
}

// The key and time are derived from n as well, so a test can rebuild the expected record instead
// of keeping it. device(1) has key bytes of 0x41 and the time 1700000001.
PairedDevice device(int n, std::string name = "Phone") {
    PairedDevice d;
    d.id = deviceId(n);
    d.name = std::move(name);
    d.key.fill(static_cast<std::uint8_t>(0x40 + n));
    d.pairedAt = 1700000000 + n;
    return d;
}

std::string hex(const DeviceId& id) { return toHex(id.data(), id.size()); }

// A store file made by a loaded store, for tests that edit the text by hand.
struct StoreFile {
    // Must stay declared before path, whose initialiser uses it. The folder lives as long as the
    // StoreFile, so stores opened on the path have to be used within that lifetime.
    TempDir dir;
    std::string path = dir / "pairing";
    Identity identity;
    std::string head;  // the four identity lines

    // The store is local and gone when the constructor ends; what remains is the file and a copy
    // of its identity. No phone has been added yet, so the whole text is the identity part. The
    // check is an EXPECT because gtest's fatal assertions cannot be used in a constructor.
    StoreFile() {
        PairingStore store(path);
        std::string error;
        EXPECT_TRUE(store.loadOrCreate(&error)) << error;
        identity = store.identity();
        head = readText(path);
    }
    // Takes text rather than typed values so that tests can build malformed fields. The name must
    // already be in its stored form, unpadded base64url: "QQ" stands for "A" and "QkI" for "BB".
    std::string deviceLine(const std::string& id, const std::string& key, const std::string& time,
                           const std::string& name) const {
        return "device " + id + " " + key + " " + time + " " + name + "\n";
    }
};

// Sixty-four digits make a 32-byte key with each byte 0xaa.
const std::string kKeyHex(64, 'a');

}  // namespace

TEST(PairingStore, FirstLoadCreatesPrivateFileOfFourLines) {
    TempDir dir;
    // None of the three folders exists yet, so the load has to create the whole chain, and each
    // level is checked for its mode below.
    const std::string path = dir / "a/b/Tidewarden/pairing";
    PairingStore store(path);
    std::string error;
    ASSERT_TRUE(store.loadOrCreate(&error)) << error;

    for (const char* sub : {"a", "a/b", "a/b/Tidewarden"}) EXPECT_EQ(modeOf(dir / sub), 0700u) << sub;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + ".lock"), 0600u);
    // The mode check just above has shown that the lock file exists, so "" here really means
    // empty.
    EXPECT_EQ(readText(path + ".lock"), "");

    const auto text = readText(path);
    // Checked on the raw text because splitting into lines hides a missing final newline.
    ASSERT_EQ(text.back(), '\n');
    const auto l = lines(text);
    ASSERT_EQ(l.size(), 4u) << text;
    EXPECT_EQ(l[0], "tidewarden-pairing 1");
    const Identity& id = store.identity();
    EXPECT_EQ(l[1], "sender " + toHex(id.senderId.data(), id.senderId.size()));
    // The PEM text spans several lines; base64url turns it into one token that fits the line-based
    // format.
    EXPECT_EQ(l[2],
              "key " + base64UrlEncode(reinterpret_cast<const std::uint8_t*>(id.keyPem.data()), id.keyPem.size()));
    EXPECT_EQ(l[3],
              "cert " + base64UrlEncode(reinterpret_cast<const std::uint8_t*>(id.certPem.data()), id.certPem.size()));
    EXPECT_TRUE(store.devices().empty());

    PairingStore second(path);
    ASSERT_TRUE(second.loadOrCreate(&error)) << error;
    EXPECT_EQ(second.identity().senderId, id.senderId);
    // The fingerprint has no line of its own in the file, so a match shows that it is worked out
    // again from what was stored.
    EXPECT_EQ(second.identity().fingerprint, id.fingerprint);
    EXPECT_EQ(second.identity().keyPem, id.keyPem);
    EXPECT_EQ(readText(path), text);  // loading an existing file writes nothing
}

TEST(PairingStore, UnrecognisedFormatFailsAndIsNotOverwritten) {
    StoreFile f;
    for (const std::string first :
         {"tidewarden-pairing 2\n", "tidewarden-pairing\n", "pairing 1\n", "", "tidewarden-pairing one\n"}) {
        // Only the first line is swapped and the identity lines below it stay valid, so the header
        // alone can cause the failure. With the empty string, the sender line moves up and is read
        // as the header.
        const std::string text = first + f.head.substr(f.head.find('\n') + 1);
        writeText(f.path, text);
        PairingStore store(f.path);
        std::string error;
        EXPECT_FALSE(store.loadOrCreate(&error)) << first;
        EXPECT_EQ(error, "unrecognised pairing store format");
        EXPECT_EQ(readText(f.path), text);
    }
}

TEST(PairingStore, LoadedStoreRewritesFileWithDamagedFirstLineOnAdd) {
    StoreFile f;
    PairingStore store(f.path);
    ASSERT_TRUE(store.loadOrCreate());
    // The damage comes after the load, when the store already holds its identity in memory. That
    // is what lets add rebuild the file, whereas a fresh store facing a bad header refuses to
    // load.
    writeText(f.path, "garbage\n");
    std::string error;
    EXPECT_TRUE(store.add(device(1), &error));
    PairingStore other(f.path);
    ASSERT_TRUE(other.loadOrCreate(&error)) << error;
    EXPECT_EQ(other.identity().senderId, f.identity.senderId);
    // The garbage held no phones, so the new one is the only record, beneath the original
    // identity.
    ASSERT_EQ(other.devices().size(), 1u);
}

TEST(PairingStore, ReaderDropsDamagedRecordsOnly) {
    StoreFile f;
    // The damaged lines all use the first id or a spoiled form of it, so a wrongly accepted one
    // would show up as an extra entry beside the second and third phones.
    const std::string good1 = hex(deviceId(1)), good2 = hex(deviceId(2)), good3 = hex(deviceId(3));
    const std::string text = f.head + f.deviceLine(good1, std::string(63, 'a'), "1", "QQ") +  // 63-digit key: dropped
                             f.deviceLine(good2, kKeyHex, "2", "QQ") +                        // kept
                             "comment anything at all here\n" +                             // unknown keyword: skipped
                             f.deviceLine(good1.substr(0, 31) + "g", kKeyHex, "3", "QQ") +  // bad id digit: dropped
                             f.deviceLine(good1 + "00", kKeyHex, "3", "QQ") +               // 34-digit id: dropped
                             "\n   \n" +                                                    // blank lines
                             f.deviceLine(good3, kKeyHex, "not-a-time", "QkI") +            // bad time reads as 0
                             "device " + good1 + "\n";                                      // no key: dropped
    writeText(f.path, text);
    PairingStore store(f.path);
    ASSERT_TRUE(store.loadOrCreate());
    // Two of the six device lines survive, in file order. A bad id or key costs the record, while
    // a bad time costs only the time.
    const auto list = store.devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, deviceId(2));
    EXPECT_EQ(list[0].name, "A");
    EXPECT_EQ(list[0].pairedAt, 2);
    EXPECT_EQ(list[1].id, deviceId(3));
    EXPECT_EQ(list[1].name, "BB");
    EXPECT_EQ(list[1].pairedAt, 0);
}

TEST(PairingStore, UpperCaseHexIsReadAndWrittenBackInLowerCase) {
    StoreFile f;
    // The id d1abab... and the key both contain letters, so changing the case really alters the
    // text.
    std::string id = hex(deviceId(0xab)), key = kKeyHex;
    for (auto* s : {&id, &key})
        for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    writeText(f.path, f.head + f.deviceLine(id, key, "5", "QQ"));
    PairingStore store(f.path);
    ASSERT_TRUE(store.loadOrCreate());
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].id, deviceId(0xab));
    // Loading does not rewrite the file, so another phone is added to force a save that writes the
    // first record out again.
    ASSERT_TRUE(store.add(device(7)));
    const auto l = lines(readText(f.path));
    // Four identity lines plus two phones; index 4 is therefore the first phone.
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[4], "device " + hex(deviceId(0xab)) + " " + kKeyHex + " 5 QQ");
}

TEST(PairingStore, NamesSurviveWriteAndRead) {
    // Picks names that could break a format split on spaces and lines: outer blanks, a newline,
    // multi-byte text, and a lone "-", which must stay distinct from the marker for an empty name.
    // It is stored encoded, as "LQ".
    const std::vector<std::string> names = {"Anna's iPhone",     "Téléphone de Zoë 📱", " x ", "-", "a\nb", "",
                                            std::string(64, 'z')};
    TempDir dir;
    const std::string path = dir / "pairing";
    PairingStore writer(path);
    ASSERT_TRUE(writer.loadOrCreate());
    // The index serves as the id too, so the ids differ and every add appends, which keeps the
    // list in the order of names.
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(writer.add(device(static_cast<int>(i), names[i])));
    PairingStore reader(path);
    // The reader never calls loadOrCreate; devices() gets the list from the file by itself.
    const auto list = reader.devices();
    ASSERT_EQ(list.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(list[i].name, names[i]);
        EXPECT_EQ(list[i].key, device(static_cast<int>(i)).key);
        EXPECT_EQ(list[i].pairedAt, device(static_cast<int>(i)).pairedAt);
    }
}

TEST(PairingStore, EmptyNameIsWrittenAsDashAndKeepsEveryRecord) {
    TempDir dir;
    const std::string path = dir / "pairing";
    PairingStore store(path);
    ASSERT_TRUE(store.loadOrCreate());
    // The nameless phone goes first so that a parsing slip on its line could also damage the
    // record after it.
    ASSERT_TRUE(store.add(device(1, "")));
    ASSERT_TRUE(store.add(device(2, "Next")));
    const auto l = lines(readText(path));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[4], "device " + hex(deviceId(1)) + " " + toHex(device(1).key.data(), 32) + " 1700000001 -");

    // A line whose name field is missing altogether (an empty token written by another writer)
    // costs nothing either.
    std::string text = readText(path);
    // Takes out the dash but leaves the space before it, so the line ends right where the name
    // should begin.
    text.replace(text.find(" -\n"), 3, " \n");
    writeText(path, text);
    PairingStore other(path);
    const auto list = other.devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[0].key, device(1).key);
    EXPECT_EQ(list[1].name, "Next");
    EXPECT_EQ(list[1].id, deviceId(2));
}

TEST(PairingStore, AddReplacesInPlaceRemoveTakesEveryCopy) {
    StoreFile f;
    // Two records with the same id can only come from outside; remove takes both.
    const std::string text = f.head + f.deviceLine(hex(deviceId(1)), kKeyHex, "1", "QQ") +
                             f.deviceLine(hex(deviceId(2)), kKeyHex, "2", "QQ") +
                             f.deviceLine(hex(deviceId(1)), kKeyHex, "3", "QQ") +
                             f.deviceLine(hex(deviceId(3)), kKeyHex, "4", "QQ");
    writeText(f.path, text);
    PairingStore store(f.path);
    ASSERT_TRUE(store.loadOrCreate());

    PairedDevice changed = device(2, "Renamed");
    // The id matches the second record, so the count stays at four and the position is kept. The
    // two copies of the first id are untouched by adding a different one.
    ASSERT_TRUE(store.add(changed));
    auto list = store.devices();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].id, deviceId(2));
    EXPECT_EQ(list[1].name, "Renamed");
    EXPECT_EQ(list[1].key, changed.key);
    EXPECT_EQ(list[1].pairedAt, changed.pairedAt);

    // Takes out the first and third records in one call and leaves the others in their order.
    ASSERT_TRUE(store.remove(deviceId(1)));
    list = store.devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, deviceId(2));
    EXPECT_EQ(list[1].id, deviceId(3));
}

TEST(PairingStore, RemovingAnAbsentPhoneWritesNothing) {
    StoreFile f;
    PairingStore store(f.path);
    ASSERT_TRUE(store.loadOrCreate());
    ASSERT_TRUE(store.add(device(1)));
    const ino_t before = inodeOf(f.path);  // every save renames a new file into place
    const std::string text = readText(f.path);
    std::string error;
    EXPECT_TRUE(store.remove(deviceId(9), &error));
    EXPECT_EQ(error, "");
    // Equal text alone would not prove that nothing was written, since a save of the same list
    // yields the same bytes. A save would, however, have put a new inode here.
    EXPECT_EQ(inodeOf(f.path), before);
    EXPECT_EQ(readText(f.path), text);
    EXPECT_TRUE(store.remove(deviceId(1)));
    EXPECT_NE(inodeOf(f.path), before);
}

TEST(PairingStore, OtherStoresSeeChangesWithoutReloading) {
    StoreFile f;
    PairingStore a(f.path), b(f.path);
    ASSERT_TRUE(a.loadOrCreate());
    ASSERT_TRUE(b.loadOrCreate());
    // Makes b look at the file before the change, so the later find fails if b keeps answering
    // from what it read first.
    EXPECT_FALSE(b.find(deviceId(5)).has_value());
    ASSERT_TRUE(a.add(device(5, "Five")));
    const auto found = b.find(deviceId(5));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "Five");
    EXPECT_EQ(found->key, device(5).key);

    // A short-lived store (the pairing panel while no server runs) forgets a phone.
    PairingStore panel(f.path);
    // Works without loadOrCreate because the file already supplies the identity needed to write it
    // back.
    EXPECT_TRUE(panel.remove(deviceId(5)));
    EXPECT_FALSE(a.find(deviceId(5)).has_value());
    EXPECT_EQ(b.identity().senderId, f.identity.senderId);
}

TEST(PairingStore, MissingKeyOrCertificateMeansStartAgain) {
    for (const char* dropped : {"key ", "cert "}) {
        StoreFile f;
        std::string text;
        // Leaves out one of the two lines and keeps the sender, so the identity is incomplete
        // while the header is still valid. The parser reports that without an error text, and the
        // load treats it as a missing file.
        for (const auto& line : lines(f.head))
            if (line.rfind(dropped, 0) != 0) text += line + "\n";
        writeText(f.path, text + f.deviceLine(hex(deviceId(1)), kKeyHex, "1", "QQ"));
        PairingStore store(f.path);
        std::string error;
        ASSERT_TRUE(store.loadOrCreate(&error)) << error;
        EXPECT_EQ(error, "");
        EXPECT_NE(store.identity().senderId, f.identity.senderId);
        // The phone on file goes along with the old identity: the new file has just the four
        // identity lines.
        EXPECT_TRUE(store.devices().empty());
        EXPECT_EQ(lines(readText(f.path)).size(), 4u);
    }
}

TEST(PairingStore, DamagedCertificateFailsFirstLoad) {
    StoreFile f;
    const std::string junk = "junk";
    std::string text;
    // The replacement is valid base64url, so the line itself parses and the damage only shows when
    // the certificate is read. Unlike a missing certificate, this fails the load and leaves the
    // file alone.
    for (const auto& line : lines(f.head))
        text += (line.rfind("cert ", 0) == 0
                     ? "cert " + base64UrlEncode(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())
                     : line) +
                "\n";
    writeText(f.path, text);
    PairingStore store(f.path);
    std::string error;
    EXPECT_FALSE(store.loadOrCreate(&error));
    // Pins the shape of the message, a negative hex code of at least four upper-case digits,
    // without tying the test to one particular code.
    EXPECT_TRUE(std::regex_match(error, std::regex(R"(reading the certificate failed \(-0x[0-9A-F]{4,}\))"))) << error;
    EXPECT_EQ(readText(f.path), text);

    // A store that already holds its identity keeps it and only follows the device list.
    PairingStore loaded(f.path + "2");
    ASSERT_TRUE(loaded.loadOrCreate());
    // Overwrites the second store's file with another identity and the junk certificate. The
    // loaded store still lists the phone, so following the list does not depend on that
    // certificate being readable.
    writeText(f.path + "2", text + f.deviceLine(hex(deviceId(1)), kKeyHex, "1", "QQ"));
    EXPECT_EQ(loaded.devices().size(), 1u);
}

TEST(PairingStore, FileErrorsReadAsTheirTexts) {
    TempDir dir;
    const std::string path = dir / "pairing";
    {  // lock file cannot be opened (a directory stands in its place)
        // A directory in the way makes the open fail for any user, whereas permission bits would
        // not stop a test run as root.
        ASSERT_EQ(::mkdir((path + ".lock").c_str(), 0700), 0);
        PairingStore store(path);
        std::string error;
        EXPECT_FALSE(store.loadOrCreate(&error));
        EXPECT_EQ(error, "cannot open " + path + ".lock");
        // The failed load does not make reads fail: with no store file yet, they just find
        // nothing.
        EXPECT_TRUE(store.devices().empty());
        EXPECT_FALSE(store.find(deviceId(1)).has_value());
        // Emptied so that the text left by the failed load cannot satisfy the next check.
        error.clear();
        EXPECT_FALSE(store.add(device(1), &error));
        EXPECT_EQ(error, "cannot open " + path + ".lock");
        ASSERT_EQ(::rmdir((path + ".lock").c_str()), 0);
    }
    PairingStore store(path);
    ASSERT_TRUE(store.loadOrCreate());
    const std::string saved = readText(path);
    {  // temporary file cannot be created
        ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
        std::string error;
        EXPECT_FALSE(store.add(device(1), &error));
        EXPECT_EQ(error, "cannot write " + path + ".tmp");
        EXPECT_EQ(readText(path), saved);
        ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
    }
    {  // rename fails: the old file stays, the temporary file is left
        const std::string moved = dir / "moved";
        ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
        // A file cannot be renamed onto a directory, so the save gets as far as its last step and
        // fails there. The real store file was moved away first to free the name.
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        writeText(path + "/occupied", "x");
        std::string error;
        EXPECT_FALSE(store.add(device(1), &error));
        EXPECT_EQ(error, "cannot save " + path);
        EXPECT_EQ(readText(path + "/occupied"), "x");
        // The temporary file already holds the new record, which shows that writing succeeded and
        // only the rename failed.
        EXPECT_NE(readText(path + ".tmp").find("device " + hex(deviceId(1))), std::string::npos);
        EXPECT_EQ(modeOf(path + ".tmp"), 0600u);

        // A store file that exists but cannot be read is not "missing": no new identity over it.
        PairingStore fresh(path);
        error.clear();
        EXPECT_FALSE(fresh.loadOrCreate(&error));
        EXPECT_EQ(error, "cannot read " + path);
        EXPECT_EQ(readText(path + "/occupied"), "x");
    }
}

TEST(PairingStore, StoreWithoutIdentityNeverWrites) {
    TempDir dir;
    const std::string path = dir / "pairing";
    PairingStore store(path);
    std::string error;
    // There is no identity in memory and none on disk, so a file written now would lack the lines
    // a reader requires. add refuses with the same text as a failed rename.
    EXPECT_FALSE(store.add(device(1), &error));
    EXPECT_EQ(error, "cannot save " + path);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(store.remove(deviceId(1)));  // nothing to remove, nothing written
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(PairingStore, StaleTemporaryFileIsMadePrivate) {
    StoreFile f;
    writeText(f.path + ".tmp", "old");
    // Set explicitly because the mode of a newly written file depends on the umask. Opening an
    // existing file does not change its mode, so the store has to tighten it itself.
    ASSERT_EQ(::chmod((f.path + ".tmp").c_str(), 0644), 0);
    PairingStore store(f.path);
    ASSERT_TRUE(store.loadOrCreate());
    ASSERT_TRUE(store.add(device(1)));
    // Checked on the final path because a rename carries the mode of the temporary file along with
    // it.
    EXPECT_EQ(modeOf(f.path), 0600u);
}

TEST(PairingStore, DefaultPathFollowsXdgRules) {
    struct Case {
        const char* xdg;   // nullptr: unset
        const char* home;  // nullptr: unset
        std::string expected;
    };
    // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME; an empty or unset HOME
    // falls back to the current folder.
    const std::vector<Case> cases = {
        {"/x/config", "/home/u", "/x/config/Tidewarden/pairing"},
        {"", "/home/u", "/home/u/.config/Tidewarden/pairing"},
        {nullptr, "/home/u", "/home/u/.config/Tidewarden/pairing"},
        {nullptr, nullptr, "./.config/Tidewarden/pairing"},
        {nullptr, "", "./.config/Tidewarden/pairing"},
    };
    for (const Case& c : cases) {
        // Both variables are given for every case, so the result does not depend on the
        // environment the test was started in.
        const tidewarden::test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(PairingStore::defaultPath(), c.expected);
    }
}

TEST(PairingFile, ParsesTolerantly) {
    StoreFile f;
    // The sender, key and cert lines without the header, so each case can put its own first line
    // above a valid identity.
    const std::string body = f.head.substr(f.head.find('\n') + 1);
    struct Case {
        std::string text;
        bool ok;
        std::string error;
    };
    // Blanks around the header, a tab between its words and a carriage return are accepted, but
    // the keyword is case-sensitive and the version must be exactly "1". A missing identity gives
    // no result and no error, which callers must keep apart from an unknown format. The last text
    // needs an explicit length because it starts with a NUL.
    const std::vector<Case> cases = {
        {"tidewarden-pairing 1\n" + body, true, ""},
        {"  tidewarden-pairing\t1 \r\n" + body, true, ""},
        {"tidewarden-pairing 1", false, ""},  // no identity: like a missing file
        {"tidewarden-pairing 1\nsender 00\n", false, ""},
        {"tidewarden-pairing 1x\n" + body, false, "unrecognised pairing store format"},
        {"TIDEWARDEN-PAIRING 1\n" + body, false, "unrecognised pairing store format"},
        {std::string("\0\xff", 2), false, "unrecognised pairing store format"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto content = parsePairingFile(c.text, &error);
        EXPECT_EQ(content.has_value(), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (content) {
            EXPECT_EQ(content->identity.senderId, f.identity.senderId);
        }
    }
}

TEST(PairingFile, SenderLineRules) {
    StoreFile f;
    // Runs from the key line to the end and so includes the certificate; without both, the parser
    // would return nothing whatever the sender lines say.
    const std::string keyCert = f.head.substr(f.head.find("key "));
    const std::string head = "tidewarden-pairing 1\n";
    // Parses the given sender lines between a valid header and a valid key and certificate, and
    // returns the resulting id as hex. It uses EXPECT because a fatal assertion cannot return from
    // a lambda that yields a value.
    const auto sender = [&](const std::string& lines) {
        auto content = parsePairingFile(head + lines + keyCert);
        EXPECT_TRUE(content.has_value());
        return content ? toHex(content->identity.senderId.data(), 16) : std::string();
    };
    // In the last case below, "0102zz" and 26 zeros make 32 digits, so the length is accepted.
    // Bytes 01 and 02 are stored, "zz" stops the decoding, and the other fourteen bytes remain aa
    // from the earlier line.
    const std::string a(32, 'a'), b = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(sender("sender " + a + "\n"), a);
    EXPECT_EQ(sender("sender " + a + "\nsender " + b + "\n"), b);                // later line wins
    EXPECT_EQ(sender("sender " + a + "\nsender " + b.substr(0, 31) + "\n"), a);  // wrong length ignored
    // A bad pair stops the decoding; the bytes before it are kept, the rest stay as they were.
    EXPECT_EQ(sender("sender " + a + "\nsender 0102zz" + std::string(26, '0') + "\n"), "0102" + std::string(28, 'a'));
}

TEST(PairingFile, FormatRoundTrips) {
    StoreFile f;
    std::vector<PairedDevice> list = {device(1, "One"), device(2, ""), device(3, "Three is a name")};
    // A negative time has to survive as well, so the sign must be both written and read.
    list[1].pairedAt = -5;
    const std::string text = formatPairingFile(f.identity, list);
    const auto content = parsePairingFile(text);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->identity.keyPem, f.identity.keyPem);
    EXPECT_EQ(content->identity.certPem, f.identity.certPem);
    EXPECT_EQ(content->identity.senderId, f.identity.senderId);
    ASSERT_EQ(content->devices.size(), 3u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(content->devices[i].id, list[i].id);
        EXPECT_EQ(content->devices[i].name, list[i].name);
        EXPECT_EQ(content->devices[i].key, list[i].key);
        EXPECT_EQ(content->devices[i].pairedAt, list[i].pairedAt);
    }
    // Formatting the parsed result must give the same bytes, so repeated saves of an unchanged
    // list do not drift.
    EXPECT_EQ(formatPairingFile(content->identity, content->devices), text);
}
