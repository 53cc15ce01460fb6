// Loads the built Tidewarden.lv2 through lilv, the LV2 hosting library many hosts use, and checks
// what a host sees: the plug-in by its URI with its name, maker and ports, audio passed through
// bit for bit, the custom source name kept through a state saved to disk and restored into a new
// instance, and no network socket before sharing is started.
//
// `plugin_lv2_host_test apply IN.wav OUT.wav BLOCK` runs the plug-in over a 32-bit float WAV file
// instead (lv2apply cannot: it offers the plug-in none of the features JUCE's wrapper requires).

#include "base/PrintableText.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The lookup in Host and the lv2:appliesTo line of the test preset both use this URI, so it must
// equal the one in the bundle's own description. A mismatch shows up as a null plug-in in SetUp.
constexpr const char* kUri = "https://tidewarden.app/plugins/tidewarden";
// The property under which the state string is stored. stateFromString writes it in full, while
// stateXml searches just for its last part, so a changed key has to be followed in both places.
constexpr const char* kStateKey = "https://tidewarden.app/plugins/tidewarden:StateString";
constexpr double kRate = 48000.0;
// The promise made to the plug-in through the maxBlockLength option. No run may be longer, which
// is why main clamps the block size to it and the tests stop at 4096.
constexpr int32_t kMaxBlock = 4096;

// --- JUCE's block encoding: "<size>.<chars>", six bits a character, least significant first ----
constexpr char kJuceBase64[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

// Bits are numbered from the lowest bit of byte 0 upwards and taken six at a time, and the byte
// count goes in front because the characters alone can't tell it. For "A" (0x41, bits 0 and 6 set)
// the first six bits give 1 and the last two, padded with zeros, give 1 again: "1.AA". An empty
// input gives "0.".
std::string juceBase64(const std::string& bytes) {
    std::string out = std::to_string(bytes.size()) + ".";
    const size_t bits = bytes.size() * 8;
    for (size_t at = 0; at < bits; at += 6) {
        int value = 0;
        for (size_t k = 0; k < 6 && at + k < bits; ++k)
            value |= ((static_cast<unsigned char>(bytes[(at + k) / 8]) >> ((at + k) % 8)) & 1) << k;
        out += kJuceBase64[value];
    }
    return out;
}

// Inverse of juceBase64. The first dot is the separator; later dots are digits of value 0. The
// number before it must be decimal, since std::stoul throws otherwise. Missing characters leave
// zero bytes and surplus bits are dropped, so the result has the declared size in either case.
std::optional<std::string> fromJuceBase64(const std::string& text) {
    const auto dot = text.find('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string bytes(std::stoul(text.substr(0, dot)), '\0');
    size_t at = 0;
    for (const char c : text.substr(dot + 1)) {
        // std::strchr also finds the terminating zero of the alphabet, so a zero character has to
        // be refused separately or it would count as a 65th digit.
        const char* found = std::strchr(kJuceBase64, c);
        if (c == '\0' || found == nullptr) return std::nullopt;
        const int value = static_cast<int>(found - kJuceBase64);
        // For "1.AA" the two characters supply 12 bits but the block has 8. Bits 0 and 6 are set,
        // giving 0x41, and bits 8 to 11 fail the size test instead of writing past the end.
        for (size_t k = 0; k < 6; ++k, ++at)
            if (at / 8 < bytes.size() && ((value >> k) & 1))
                bytes[at / 8] = static_cast<char>(bytes[at / 8] | (1 << (at % 8)));
    }
    return bytes;
}

// JUCE's binary XML block: magic, length of the text, the UTF-8 text and a terminating zero.
std::string xmlBlock(const std::string& xml) {
    // The length field counts the text without its terminating zero, so a text of 20 bytes makes a
    // block of 8 + 20 + 1 = 29. Both numbers are copied in the byte order of the machine.
    std::string block(8, '\0');
    const uint32_t magic = 0x21324356, length = static_cast<uint32_t>(xml.size());
    std::memcpy(block.data(), &magic, 4);
    std::memcpy(block.data() + 4, &length, 4);
    return block + xml + '\0';
}

// Escapes what would end or break a double-quoted attribute. Other bytes, including UTF-8
// sequences, pass through unchanged; a single quote needs no escape between double quotes.
std::string xmlAttribute(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// --- a minimal host: URID map, options and bounded block length, as JUCE's wrapper requires ---
class UridMap {
public:
    // Ids start at 1 because LV2 reserves 0 for "no URID". A URI seen before keeps its first id,
    // and uris_ grows just for new ones, so the URI with id n stays at uris_[n - 1].
    LV2_URID map(const char* uri) {
        const auto [it, added] = ids_.emplace(uri, static_cast<LV2_URID>(ids_.size() + 1));
        if (added) uris_.push_back(it->first);
        return it->second;
    }
    const char* unmap(LV2_URID id) const { return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr; }

    // The C callbacks get back the `this` stored here as their handle, so a UridMap must stay at
    // the same address while a plug-in or lilv may still call them.
    LV2_URID_Map mapFeatureData{
        this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); }};
    LV2_URID_Unmap unmapFeatureData{
        this, [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridMap*>(h)->unmap(id); }};

private:
    std::map<std::string, LV2_URID> ids_;
    std::vector<std::string> uris_;
};

// Owns the lilv world and the features handed to the plug-in. The features and options point at
// members of this same object, so it can't be copied, and it must outlive the instances created
// from it: declare the Host first.
struct Host {
    LilvWorld* world = lilv_world_new();
    UridMap urids;
    int32_t maxBlock = kMaxBlock;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature{LV2_URID__map, &urids.mapFeatureData};
    LV2_Feature unmapFeature{LV2_URID__unmap, &urids.unmapFeatureData};
    LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
    LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    std::vector<const LV2_Feature*> features;
    const LilvPlugin* plugin = nullptr;

    // The order matters: the bundles have to be loaded before the plug-in can be looked up, and
    // the options filled in before their address goes into the feature. `plugin` stays null when
    // the URI isn't found, and callers must check that before instantiating.
    Host() {
        lilv_world_load_all(world);  // LV2_PATH
        const LV2_URID intType = urids.map(LV2_ATOM__Int);
        // The options hold pointers to maxBlock and minBlock, not their values. The all-zero entry
        // at the end is how the plug-in finds the end of the array.
        options = {
            {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &maxBlock},
            {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &minBlock},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        // The vector must not grow after this line, since a reallocation would leave the feature
        // pointing at freed memory.
        optionsFeature.data = options.data();
        // lilv expects the feature list to end with a null pointer.
        features = {&mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr};
        LilvNode* uri = lilv_new_uri(world, kUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~Host() { lilv_world_free(world); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

private:
    int32_t minBlock = 1;
};

// One running instance with every port connected: stereo audio through our own buffers, empty
// atom sequences, the control ports at their defaults.
class Instance {
public:
    // Instantiates at kRate, sorts the ports by type and activates. If instantiation fails the
    // object stays empty and tests false, so check it before any other use. Audio ports are just
    // noted here; process connects them for each block.
    explicit Instance(Host& host) : host_(host) {
        instance_ = lilv_plugin_instantiate(host.plugin, kRate, host.features.data());
        if (instance_ == nullptr) return;
        LilvNode* audio = lilv_new_uri(host.world, LV2_CORE__AudioPort);
        LilvNode* input = lilv_new_uri(host.world, LV2_CORE__InputPort);
        LilvNode* control = lilv_new_uri(host.world, LV2_CORE__ControlPort);
        LilvNode* atom = lilv_new_uri(host.world, LV2_ATOM__AtomPort);
        const uint32_t ports = lilv_plugin_get_num_ports(host.plugin);
        // Sized once, before any port is connected: the plug-in keeps the addresses of these
        // elements, so neither vector may be resized later.
        controls_.resize(ports, 0.0f);
        atoms_.resize(ports);
        std::vector<float> defaults(ports, 0.0f);
        lilv_plugin_get_port_ranges_float(host.plugin, nullptr, nullptr, defaults.data());
        for (uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(host.plugin, i);
            const bool isInput = lilv_port_is_a(host.plugin, port, input);
            if (lilv_port_is_a(host.plugin, port, audio)) {
                (isInput ? inputPorts_ : outputPorts_).push_back(i);
            } else if (lilv_port_is_a(host.plugin, port, control)) {
                // lilv reports NaN for a port that declares no default; 0 stands in for it.
                controls_[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            } else if (lilv_port_is_a(host.plugin, port, atom)) {
                // 8192 bytes held as 1024 uint64_t, which gives the 8-byte alignment that atoms
                // require.
                atoms_[i].assign(8192 / sizeof(uint64_t), 0);
                atomPorts_.emplace_back(i, isInput);
                lilv_instance_connect_port(instance_, i, atoms_[i].data());
            }
        }
        for (LilvNode* node : {audio, input, control, atom}) lilv_node_free(node);
        lilv_instance_activate(instance_);
    }
    // Deactivation has to come before freeing, to pair with the activate call at the end of the
    // constructor. An instance that failed to start has neither to undo.
    ~Instance() {
        if (instance_ == nullptr) return;
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    explicit operator bool() const { return instance_ != nullptr; }
    LilvInstance* get() const { return instance_; }
    size_t inputs() const { return inputPorts_.size(); }
    size_t outputs() const { return outputPorts_.size(); }

    // Runs non-interleaved channels through in blocks of `block` frames, in place.
    void process(std::vector<std::vector<float>>& channels, size_t block) {
        const size_t frames = channels.empty() ? 0 : channels[0].size();
        std::vector<std::vector<float>> out(outputPorts_.size(), std::vector<float>(block));
        for (size_t start = 0; start < frames; start += block) {
            // The last block may be shorter: 9600 frames in blocks of 4096 run as 4096, 4096 and
            // 1408. The minBlockLength of 1 announced by Host allows this.
            const size_t n = std::min(block, frames - start);
            for (size_t c = 0; c < inputPorts_.size(); ++c)
                lilv_instance_connect_port(instance_, inputPorts_[c], channels[c].data() + start);
            for (size_t c = 0; c < outputPorts_.size(); ++c)
                lilv_instance_connect_port(instance_, outputPorts_[c], out[c].data());
            // Set again before each run, because the plug-in may have overwritten the headers of
            // its outputs in the previous one.
            for (const auto& [index, isInput] : atomPorts_) {
                auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[index].data());
                if (isInput) {
                    // A size that covers just the body header means a sequence with no events.
                    sequence->atom = {sizeof(LV2_Atom_Sequence_Body), host_.urids.map(LV2_ATOM__Sequence)};
                } else {
                    // For an output the host states the room available, 8192 - 8 = 8184 bytes
                    // after the atom header, and types it as a chunk. The plug-in replaces this
                    // with the sequence it writes.
                    sequence->atom = {static_cast<uint32_t>(atoms_[index].size() * sizeof(uint64_t) - sizeof(LV2_Atom)),
                                      host_.urids.map(LV2_ATOM__Chunk)};
                }
                sequence->body = {0, 0};
            }
            lilv_instance_run(instance_, static_cast<uint32_t>(n));
            for (size_t c = 0; c < outputPorts_.size() && c < channels.size(); ++c)
                std::copy_n(out[c].begin(), n, channels[c].begin() + static_cast<std::ptrdiff_t>(start));
        }
    }

private:
    Host& host_;
    LilvInstance* instance_ = nullptr;
    std::vector<uint32_t> inputPorts_, outputPorts_;
    std::vector<std::pair<uint32_t, bool>> atomPorts_;
    std::vector<float> controls_;
    std::vector<std::vector<uint64_t>> atoms_;
};

// --- state through lilv ----------------------------------------------------------------------
const void* noPortValue(const char*, void*, uint32_t*, uint32_t*) { return nullptr; }

using StatePtr = std::unique_ptr<LilvState, void (*)(LilvState*)>;

// Asks the running instance for its state. `dir` must exist and serves as lilv's copy, link and
// save directory. The result may be null, and the returned pointer frees it with lilv_state_free.
StatePtr saveState(Host& host, const Instance& instance, const std::string& dir) {
    return {lilv_state_new_from_instance(host.plugin, instance.get(), &host.urids.mapFeatureData, nullptr, dir.c_str(),
                                         dir.c_str(), dir.c_str(), noPortValue, nullptr, 0, host.features.data()),
            lilv_state_free};
}

// The processor's XML inside a state, as lilv writes it out.
std::optional<std::string> stateXml(Host& host, const LilvState* state) {
    char* text = lilv_state_to_string(host.world, &host.urids.mapFeatureData, &host.urids.unmapFeatureData, state,
                                      "urn:tidewarden:test", nullptr);
    if (text == nullptr) return std::nullopt;
    // The match refers into this string, so it has to live until match[1] has been read. The copy
    // also lets lilv's buffer be freed at once.
    const std::string ttl(text);
    lilv_free(text);
    std::smatch match;
    if (!std::regex_search(ttl, match, std::regex("StateString>\\s+\"([^\"]*)\""))) return std::nullopt;
    const auto block = fromJuceBase64(match[1]);
    // The smallest valid block is the 8-byte header plus the terminating zero of an empty text.
    if (!block || block->size() < 9) return std::nullopt;
    uint32_t magic = 0;
    std::memcpy(&magic, block->data(), 4);
    if (magic != 0x21324356) return std::nullopt;
    return std::string(block->c_str() + 8);
}

// The value of attribute `name` in XML text, entities decoded (JUCE writes non-ASCII as &#N;).
std::optional<std::string> xmlAttributeValue(const std::string& xml, const std::string& name) {
    // The leading space keeps the search from matching the tail of a longer attribute name. The
    // value starts after the space, the name, the equals sign and the quote, hence size + 3: 13
    // characters on for customName.
    const auto start = xml.find(" " + name + "=\"");
    if (start == std::string::npos) return std::nullopt;
    const auto from = start + name.size() + 3;
    const auto to = xml.find('"', from);
    if (to == std::string::npos) return std::nullopt;
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (xml[i] != '&') {
            out += xml[i];
            continue;
        }
        const auto end = xml.find(';', i);
        if (end == std::string::npos || end > to) return std::nullopt;
        const auto entity = xml.substr(i + 1, end - i - 1);
        static const std::map<std::string, char> named{
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        if (const auto it = named.find(entity); it != named.end()) {
            out += it->second;
        } else if (entity.size() > 1 && entity[0] == '#') {
            // Handles both number forms: &#183; and &#xB7; each give code 183, appended as the
            // UTF-8 bytes C2 B7.
            const bool hex = entity[1] == 'x';
            const auto code = std::stoul(entity.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10);
            tidewarden::base::appendUtf8(out, static_cast<char32_t>(code));
        } else {
            return std::nullopt;
        }
        // Leaves i on the semicolon; the loop's own increment then steps past the entity.
        i = end;
    }
    return out;
}

// A preset holding `encoded` as the plug-in's state string, as a host would load it.
StatePtr stateFromString(Host& host, const std::string& encoded) {
    const std::string ttl = std::string(
                                "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                                "<urn:tidewarden:test-state> a pset:Preset ;\n"
                                "  lv2:appliesTo <") +
                            kUri +
                            "> ;\n"
                            "  state:state [ <" +
                            kStateKey + "> \"" + encoded + "\" ] .\n";
    return {lilv_state_new_from_string(host.world, &host.urids.mapFeatureData, ttl.c_str()), lilv_state_free};
}

// With no callback for port values, just the plug-in's own properties are restored and the control
// ports keep what the Instance set.
void restoreState(Host& host, const LilvState* state, const Instance& instance) {
    lilv_state_restore(state, instance.get(), nullptr, nullptr, 0, host.features.data());
}

// --- the process's sockets -------------------------------------------------------------------
// Inode -> table ("tcp", "udp6", "unix", ...) of every socket in this network namespace; local
// sockets that listen are tabled as "unix-listening".
std::map<std::string, std::string> socketTables() {
    std::map<std::string, std::string> tables;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix"}) {
        std::ifstream in(std::string("/proc/self/net/") + table);
        std::string line;
        // Drops the column headings. If a table doesn't exist, as tcp6 without IPv6, the reads
        // fail and it adds nothing.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            const std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            if (std::string(table) == "unix") {
                // Num RefCount Protocol Flags Type St Inode [Path]; flag 0x10000 is "accepting".
                if (f.size() > 6) tables[f[6]] = (std::stoul(f[3], nullptr, 16) & 0x10000) ? "unix-listening" : "unix";
            } else if (f.size() > 9) {
                // In the tcp, udp and raw tables the inode is the tenth column, after the
                // addresses, state, queues, timers, retransmits, uid and timeout.
                tables[f[9]] = table;
            }
        }
    }
    return tables;
}

// The tables of the sockets this process holds open, by inode.
std::map<std::string, std::string> openSockets() {
    std::map<std::string, std::string> result;
    const auto tables = socketTables();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor can vanish between listing and reading, so errors skip the entry instead of
        // throwing.
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind("socket:[", 0) != 0) continue;
        // Cuts the number out of "socket:[12345]": 14 characters, 8 of prefix and 1 closing
        // bracket leave 5.
        const auto inode = target.substr(8, target.size() - 9);
        const auto it = tables.find(inode);
        // Kinds without a table above, such as netlink, come out as "other", which the socket test
        // counts as a failure.
        result[inode] = it != tables.end() ? it->second : "other";
    }
    return result;
}

class Lv2Host : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use host.plugin
    // without checking it. Each test gets its own Host and so loads the bundles afresh.
    void SetUp() override {
        const char* path = std::getenv("LV2_PATH");
        ASSERT_NE(host.plugin, nullptr) << kUri << " not found on LV2_PATH=" << (path != nullptr ? path : "");
    }
    Host host;
};

TEST_F(Lv2Host, DescribesItselfAsTidewardenWithStereoPorts) {
    LilvNode* name = lilv_plugin_get_name(host.plugin);
    EXPECT_STREQ(lilv_node_as_string(name), "Tidewarden");
    lilv_node_free(name);
    LilvNode* author = lilv_plugin_get_author_name(host.plugin);
    ASSERT_NE(author, nullptr);
    EXPECT_STREQ(lilv_node_as_string(author), "Tidewarden Audio");
    lilv_node_free(author);
    EXPECT_TRUE(lilv_plugin_verify(host.plugin));
    Instance instance(host);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance.inputs(), 2u);
    EXPECT_EQ(instance.outputs(), 2u);
}

// Audio passes bit for bit at every block size a host may use, full scale and above included.
TEST_F(Lv2Host, PassesAudioThroughBitForBit) {
    // 1 is the announced minimum, 64 and 480 divide the 9600 frames evenly, and 4096 is the
    // announced maximum and ends in a short block of 1408.
    for (const size_t block : {size_t{1}, size_t{64}, size_t{480}, size_t{4096}}) {
        SCOPED_TRACE("block " + std::to_string(block));
        Instance instance(host);
        ASSERT_TRUE(instance);
        std::vector<std::vector<float>> channels(2, std::vector<float>(9600));
        uint32_t seed = 12345;
        for (auto& channel : channels)
            for (auto& sample : channel) {
                // Unsigned arithmetic wraps modulo 2^32, so each run produces the same samples.
                // The seed carries on from the first channel into the second, so the two differ
                // and swapped channels would be noticed.
                seed = seed * 1664525u + 1013904223u;
                sample = static_cast<float>(static_cast<int32_t>(seed)) / 1.5e9f;  // about -1.43 to 1.43
            }
        // Values that ordinary processing easily alters: adding 0.0 turns -0.0 into 0.0, and
        // flush-to-zero mode turns the denormal into zero.
        channels[1][100] = 0.0f;
        channels[1][101] = -0.0f;
        channels[1][102] = 1e-40f;  // a denormal
        const auto original = channels;
        instance.process(channels, block);
        // Compared as bytes, because -0.0f == 0.0f would hide a lost sign.
        for (size_t c = 0; c < 2; ++c)
            EXPECT_EQ(std::memcmp(channels[c].data(), original[c].data(), original[c].size() * sizeof(float)), 0)
                << "channel " << c;
    }
}

// The custom name survives a state saved to disk by lilv and restored into a new instance.
TEST_F(Lv2Host, KeepsTheCustomNameThroughSavedState) {
    // One plain name, one with a character outside ASCII, and one with the characters XML must
    // escape, quotes included.
    const std::vector<std::string> names{"Studio Left", "Mix Bus · B", "Q&A <live> \"room\""};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const tidewarden::test::TempDir temp;
        const auto& dir = temp.path();
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tidewarden customName=\"" +
                                xmlAttribute(name) + "\" standaloneSource=\"1\"/>";
        const auto fixture = stateFromString(host, juceBase64(xmlBlock(xml)));
        ASSERT_NE(fixture, nullptr);
        {
            // This instance is gone before the file is read, so the name can reach the second one
            // just through state.ttl.
            Instance first(host);
            ASSERT_TRUE(first);
            restoreState(host, fixture.get(), first);
            const auto saved = saveState(host, first, dir);
            ASSERT_NE(saved, nullptr);
            ASSERT_EQ(lilv_state_save(host.world, &host.urids.mapFeatureData, &host.urids.unmapFeatureData, saved.get(),
                                      nullptr, dir.c_str(), "state.ttl"),
                      0);
        }
        const StatePtr loaded(
            lilv_state_new_from_file(host.world, &host.urids.mapFeatureData, nullptr, (dir + "/state.ttl").c_str()),
            lilv_state_free);
        ASSERT_NE(loaded, nullptr);
        Instance second(host);
        ASSERT_TRUE(second);
        restoreState(host, loaded.get(), second);
        // The name is read back by saving the second instance again and decoding that state, which
        // checks the restore through the same interface a host uses.
        const auto again = saveState(host, second, dir);
        const auto restored = stateXml(host, again.get());
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(xmlAttributeValue(*restored, "customName"), name) << *restored;
    }
}

// A fresh instance saves an empty custom name; a damaged state block changes nothing.
TEST_F(Lv2Host, IgnoresDamagedState) {
    Instance instance(host);
    ASSERT_TRUE(instance);
    const tidewarden::test::TempDir temp;
    const auto& dir = temp.path();
    // The whole XML is kept, not just the name, so a change to any other saved setting would also
    // show.
    auto before = stateXml(host, saveState(host, instance, dir).get());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(xmlAttributeValue(*before, "customName"), "") << *before;
    // Three kinds of damage: 7 characters (42 bits) where 12 bytes are declared and no magic
    // number; XML text without the binary header; and a well-formed block whose root element has
    // another name.
    for (const std::string& encoded : {std::string("12.notjuce"), juceBase64("<Tidewarden customName=\"x\"/>"),
                                       juceBase64(xmlBlock("<Other customName=\"x\"/>"))}) {
        const auto state = stateFromString(host, encoded);
        ASSERT_NE(state, nullptr);
        restoreState(host, state.get(), instance);
        EXPECT_EQ(stateXml(host, saveState(host, instance, dir).get()), before) << encoded;
    }
}

// Loading, running and saving the plug-in opens no network socket and listens on nothing: only
// Start Sharing does. JUCE itself keeps local sockets (its message queue's pair, the connection
// to the X server when there is one); those may appear.
TEST_F(Lv2Host, OpensNoNetworkSocketUntilSharing) {
    // Taken first, so sockets the test process already held aren't blamed on the plug-in.
    const auto before = openSockets();
    std::map<std::string, std::string> added;
    {
        Instance instance(host);
        ASSERT_TRUE(instance);
        std::vector<std::vector<float>> channels(2, std::vector<float>(48000, 0.25f));
        instance.process(channels, 512);
        const tidewarden::test::TempDir temp;
        const auto& dir = temp.path();
        saveState(host, instance, dir);
        // Sampled while the instance is still alive, since sockets it closes on destruction would
        // be missed afterwards.
        for (const auto& [inode, table] : openSockets())
            if (!before.count(inode)) added[inode] = table;
    }
    // An exact match: a local socket that listens is tabled as "unix-listening" and fails here.
    for (const auto& [inode, table] : added) EXPECT_EQ(table, "unix") << "socket " << inode << " opened by the plug-in";
    // Looks at the whole process once the instance is gone, and accepts any local socket by its
    // prefix, listening or not.
    for (const auto& [inode, table] : openSockets())
        EXPECT_EQ(table.rfind("unix", 0), 0u) << "socket " << inode << ": " << table;
}

// --- apply: a WAV file through the plug-in ------------------------------------------------------
struct Wav {
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<float> interleaved;
};

// Walks the chunks of the file in whatever order they come and keeps "fmt " and "data". An
// unreadable file yields no data and so nullopt, as does any format other than 32-bit float.
// Numbers are copied as they lie, which suits a little-endian machine.
std::optional<Wav> readFloatWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), {}};
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return std::nullopt;
    Wav wav;
    uint16_t format = 0, bits = 0;
    for (size_t at = 12; at + 8 <= data.size();) {
        uint32_t size = 0;
        std::memcpy(&size, data.data() + at + 4, 4);
        const std::string id = data.substr(at, 4);
        // A chunk that claims more bytes than the file has left is refused before anything is
        // copied from it.
        if (at + 8 + size > data.size()) return std::nullopt;
        if (id == "fmt " && size >= 16) {
            std::memcpy(&format, data.data() + at + 8, 2);
            std::memcpy(&wav.channels, data.data() + at + 10, 2);
            std::memcpy(&wav.rate, data.data() + at + 12, 4);
            std::memcpy(&bits, data.data() + at + 22, 2);
        } else if (id == "data") {
            // Bytes at the end that don't fill a whole float are dropped.
            wav.interleaved.resize(size / sizeof(float));
            std::memcpy(wav.interleaved.data(), data.data() + at + 8, wav.interleaved.size() * sizeof(float));
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5
        // takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    // Tag 3 is IEEE float. The initial zeros make a file without a usable "fmt " chunk fail here
    // too.
    if (format != 3 || bits != 32 || wav.channels == 0) return std::nullopt;
    return wav;
}

bool writeFloatWav(const std::string& path, const Wav& wav) {
    const auto bytes = static_cast<uint32_t>(wav.interleaved.size() * sizeof(float));
    std::ofstream out(path, std::ios::binary);
    const auto put = [&](const void* p, size_t n) {
        out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    };
    // The RIFF size leaves out its own 8-byte header. For 480 stereo frames the data is 3840
    // bytes, the RIFF size 36 + 3840 = 3876, the byte rate 384000 and the block alignment 8. The
    // data length is a multiple of 4, so no pad byte is needed.
    const uint32_t riffSize = 4 + 8 + 16 + 8 + bytes, fmtSize = 16, byteRate = wav.rate * wav.channels * 4;
    const uint16_t format = 3, blockAlign = static_cast<uint16_t>(wav.channels * 4), bits = 32;
    put("RIFF", 4);
    put(&riffSize, 4);
    put("WAVE", 4);
    put("fmt ", 4);
    put(&fmtSize, 4);
    put(&format, 2);
    put(&wav.channels, 2);
    put(&wav.rate, 4);
    put(&byteRate, 4);
    put(&blockAlign, 2);
    put(&bits, 2);
    put("data", 4);
    put(&bytes, 4);
    put(wav.interleaved.data(), bytes);
    return static_cast<bool>(out);
}

// Returns the exit code: 2 for an unsuitable input file, 1 when the plug-in can't be found or run
// in stereo or the output can't be written, 0 on success.
int apply(const std::string& inPath, const std::string& outPath, size_t block) {
    auto wav = readFloatWav(inPath);
    // Instances are created at kRate and nothing here resamples, so another rate has to be
    // refused.
    if (!wav || wav->rate != static_cast<uint32_t>(kRate) || wav->channels != 2) {
        std::fprintf(stderr, "%s: not a 48 kHz stereo 32-bit float WAV file\n", inPath.c_str());
        return 2;
    }
    Host host;
    if (host.plugin == nullptr) {
        std::fprintf(stderr, "%s not found on LV2_PATH\n", kUri);
        return 1;
    }
    Instance instance(host);
    if (!instance || instance.inputs() != 2 || instance.outputs() != 2) {
        std::fprintf(stderr, "the plug-in did not instantiate as stereo\n");
        return 1;
    }
    const size_t frames = wav->interleaved.size() / 2;
    std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
    // WAV data alternates the channels, left at 2i and right at 2i + 1, while process wants one
    // array for each. The loop after the run reverses this into the same buffer.
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < 2; ++c) channels[c][i] = wav->interleaved[i * 2 + c];
    instance.process(channels, block);
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < 2; ++c) wav->interleaved[i * 2 + c] = channels[c][i];
    return writeFloatWav(outPath, *wav) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Any other command line goes to GoogleTest. The block size is clamped to 1..4096: 9999
    // becomes 4096, and text that isn't a number reads as 0 and becomes 1, as process needs a
    // block above zero.
    if (argc == 5 && std::string(argv[1]) == "apply")
        return apply(argv[2], argv[3], static_cast<size_t>(std::max(1, std::min(kMaxBlock, std::atoi(argv[4])))));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
