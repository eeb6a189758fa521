/*
 * Tests reading and writing the bridge's XML configuration through Configuration. A table of file
 * texts is loaded from a temporary folder, once with load() and once with loadText(); each run
 * checks the return value, the read and success lines on standard output, and the exact
 * standard-error lines, where "*" accepts any reader text, before checking the fields. Save tests
 * fill a Configuration, save it, and check the written bytes, the time-stamped .bak copy of the
 * previous file, the file's mode, read-back, and that no .tmp file is left. Full disks and links
 * are made only on POSIX, and RecordingDurability records every step that takes a save to the disk
 * and makes one of them fail on cue.
 */
#include "configuration/configuration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>

#include "platform/safe_file.h"
#include "tests/support/console_capture.h"
#ifndef _WIN32
#include "tests/support/file_size_limit.h"
#endif
#include "tests/support/process.h"

namespace {

using halvex::configuration::Configuration;
using halvex::configuration::ConfigurationKeys;

using halvex::test::ConsoleCapture;
#ifndef _WIN32
using halvex::test::FileSizeLimit;
#endif
using halvex::test::TempDir;

// Every load starts its standard output with this line followed by the path.
const char* const kReadLine = "HX>Reading configuration file: ";
const char* const kSuccessLine = "HX>Configuration file read succesfully.\n";

// A complete file; cases replace one part of it.
std::string file(const std::string& spo2 = "<Entry key=\"90\" value=\"600\"/><Entry key=\"100\" value=\"300\"/>",
                 const std::string& co2 = "<Entry key=\"40\" value=\"500\"/>",
                 const std::string& extra = "<IPRangeStart>127.0.0.10</IPRangeStart><IPRangeEnd>127.0.0.20</IPRangeEnd>"
                                            "<SimulatorIP>127.0.0.2</SimulatorIP><RHMIP>127.0.0.3</RHMIP>",
                 const std::string& scale = "5") {
    return "<?xml version=\"1.0\"?>\n<Halvex><SPO2Scale>" + scale +
           "</SPO2Scale><SerialID>HX-0042</SerialID><IPAddress>127.0.0.5</IPAddress>"
           "<SPO2Calibration>" + spo2 + "</SPO2Calibration><CO2Calibration>" + co2 + "</CO2Calibration>" + extra +
           "</Halvex>\n";
}

// One load case. `result` is the expected return of load(), and `check` may be null when only the
// lines matter.
struct Case {
    const char* name;
    std::string xml;  // empty: no file at all
    bool result;
    // Lines are matched one by one, in order, and must equal the expected count.
    std::vector<std::string> errLines;  // exact standard-error lines; "*" matches any reader text after HX>ERROR>
    std::function<void(const Configuration&)> check;
    // The JSON edition's keys unless a case says otherwise.
    ConfigurationKeys keys{true};
};

// Splits on '\n' and adds no empty piece after a final line end. For example, "a\nb\n" gives {"a",
// "b"} and "a\n\nb" gives {"a", "", "b"}. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

const std::string kAnyReaderError = "HX>ERROR>*";
const std::string kUnreadable = "Unable to read the configuration file";
const std::string kEntry = "<Entry key=\"1\" value=\"2\"/>";

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}
// Elements nested `levels` deep (below the root "Halvex", one level itself).
std::string nested(std::size_t levels) { return repeat("<n>", levels) + repeat("</n>", levels); }

// Each case is built freshly for each call, so a case's text can be built from file() and the
// helpers above.
std::vector<Case> cases() {
    return {
        {"complete file", file(), true, {}, [](const Configuration& c) {
             EXPECT_EQ(c.SPO2Scale, 5);
             EXPECT_EQ(c.SerialID, "HX-0042");
             EXPECT_EQ(c.IPAddress, "127.0.0.5");
             EXPECT_EQ(c.IPRangeStart, "127.0.0.10");
             EXPECT_EQ(c.IPRangeEnd, "127.0.0.20");
             EXPECT_EQ(c.SimulatorIP, "127.0.0.2");
             EXPECT_EQ(c.RHMIP, "127.0.0.3");
             EXPECT_EQ(c.SPO2Calibration, (std::map<float, float>{{90.f, 600.f}, {100.f, 300.f}}));
             EXPECT_EQ(c.CO2Calibration, (std::map<float, float>{{40.f, 500.f}}));
         }},
        {"no file", "", false, {kAnyReaderError, kUnreadable}, nullptr},
        {"malformed XML", "<Halvex><SPO2Scale>5</Halvex>", false, {kAnyReaderError, kUnreadable}, nullptr},
        {"missing SPO2Scale", "<Halvex><SerialID/><IPAddress/></Halvex>", false, {kAnyReaderError, kUnreadable}, nullptr},
        {"non-integer SPO2Scale", file("", "", "", "5x"), false, {kAnyReaderError, kUnreadable}, nullptr},
        {"SPO2Scale with spaces", file(), true, {}, [](const Configuration& c) { EXPECT_EQ(c.SPO2Scale, 5); }},
        {"missing SerialID", "<Halvex><SPO2Scale>5</SPO2Scale><IPAddress/></Halvex>", false, {kAnyReaderError, kUnreadable}, nullptr},
        {"missing SPO2Calibration element",
         "<Halvex><SPO2Scale>5</SPO2Scale><SerialID/><IPAddress/><CO2Calibration><Entry key=\"1\" value=\"1\"/></CO2Calibration></Halvex>",
         false, {kAnyReaderError, kUnreadable}, nullptr},
        {"empty SPO2 table", file(""), false, {"HX>ERROR>Missing \"Halvex.SPO2Calibration\" into configuration XML"},
         [](const Configuration& c) { EXPECT_TRUE(c.CO2Calibration.empty()); }},
        {"empty CO2 table", file(file().empty() ? "" : "<Entry key=\"1\" value=\"2\"/>", ""), false,
         {"HX>ERROR>Missing \"Halvex.CO2Calibration\" into configuration XML"}, nullptr},
        {"duplicate keys: the later wins", file("<Entry key=\"90\" value=\"1\"/><Entry key=\"90\" value=\"2\"/>"), true, {},
         [](const Configuration& c) { EXPECT_EQ(c.SPO2Calibration, (std::map<float, float>{{90.f, 2.f}})); }},
        {"missing attributes count as 0", file("<Entry value=\"7\"/><Entry key=\"3\"/>"), true, {},
         [](const Configuration& c) { EXPECT_EQ(c.SPO2Calibration, (std::map<float, float>{{0.f, 7.f}, {3.f, 0.f}})); }},
        {"unreadable attribute counts as 0", file("<Entry key=\"abc\" value=\"7\"/>"), true, {},
         [](const Configuration& c) { EXPECT_EQ(c.SPO2Calibration, (std::map<float, float>{{0.f, 7.f}})); }},
        {"comment inside a table is no entry", file("<!-- monitor A --><Entry key=\"90\" value=\"600\"/>"), true, {},
         [](const Configuration& c) { EXPECT_EQ(c.SPO2Calibration, (std::map<float, float>{{90.f, 600.f}})); }},
        {"a table holding only a comment is empty", file("<!-- nothing yet -->"), false,
         {"HX>ERROR>Missing \"Halvex.SPO2Calibration\" into configuration XML"}, nullptr},
        {"range missing: still true", file(file().empty() ? "" : "<Entry key=\"1\" value=\"2\"/>", "<Entry key=\"1\" value=\"2\"/>",
                                           "<SimulatorIP>127.0.0.2</SimulatorIP><RHMIP>127.0.0.3</RHMIP>"),
         true, {kAnyReaderError, "Unable to read \"IPRangeStart or IPRangeEnd\" from the configuration file. Ignoring."},
         [](const Configuration& c) {
             EXPECT_EQ(c.IPRangeStart, "");
             EXPECT_EQ(c.IPRangeEnd, "");
             EXPECT_EQ(c.SimulatorIP, "127.0.0.2");
         }},
        {"simulator addresses missing: defaults kept",
         file("<Entry key=\"1\" value=\"2\"/>", "<Entry key=\"1\" value=\"2\"/>",
              "<IPRangeStart>a</IPRangeStart><IPRangeEnd>b</IPRangeEnd>"),
         true,
         {kAnyReaderError, "Unable to read \"SimulatorIP or RHMIP\" from the configuration file. Ignoring and using "
                           "default of 127.0.0.1 for both."},
         [](const Configuration& c) {
             EXPECT_EQ(c.SimulatorIP, "127.0.0.1");
             EXPECT_EQ(c.RHMIP, "127.0.0.1");
         }},
        {"spaces around the address are kept",
         "<Halvex><SPO2Scale> 5 </SPO2Scale><SerialID>s</SerialID><IPAddress> 127.0.0.5 </IPAddress>"
         "<SPO2Calibration><Entry key=\"1\" value=\"2\"/></SPO2Calibration><CO2Calibration><Entry key=\"1\" value=\"2\"/>"
         "</CO2Calibration><IPRangeStart/><IPRangeEnd/><SimulatorIP>127.0.0.1</SimulatorIP><RHMIP>127.0.0.1</RHMIP></Halvex>",
         true, {}, [](const Configuration& c) {
             EXPECT_EQ(c.IPAddress, " 127.0.0.5 ");
             EXPECT_EQ(c.SPO2Scale, 5);
         }},
        // The XML reader recurses once per element level: a file this deep would
        // overflow its stack, so the depth is checked before parsing.
        {"100,000 nested elements", "<Halvex>" + repeat("<a>", 100000) + repeat("</a>", 100000) + "</Halvex>", false,
         {kAnyReaderError, kUnreadable}, nullptr},
        {"nested to the limit", file(kEntry, kEntry, nested(Configuration::kMaxXmlDepth - 1)), true,
         {kAnyReaderError, "Unable to read \"IPRangeStart or IPRangeEnd\" from the configuration file. Ignoring."},
         nullptr, ConfigurationKeys{false}},
        {"one level deeper", file(kEntry, kEntry, nested(Configuration::kMaxXmlDepth)), false,
         {"HX>ERROR>" + std::string("*nested deeper than 64 levels"), kUnreadable}, nullptr},
        {"markup that opens no element does not nest",
         file(kEntry, kEntry,
              repeat("<!-- <c> -->", 100) + repeat("<![CDATA[<d>]]>", 100) + repeat("<e x=\"<f>\" y='/>'/>", 100) +
                  repeat("<g z=\"/>\"></g>", 100) + "<?pi <h>?><IPRangeStart/><IPRangeEnd/>"),
         true, {}, nullptr, ConfigurationKeys{false}},
        {"simulator addresses are not the v2.2 edition's keys", file("<Entry key=\"90\" value=\"600\"/>",
                                                                  "<Entry key=\"40\" value=\"500\"/>",
                                                                  "<SimulatorIP>127.0.0.2</SimulatorIP>"),
         true, {kAnyReaderError, "Unable to read \"IPRangeStart or IPRangeEnd\" from the configuration file. Ignoring."},
         [](const Configuration& c) {
             EXPECT_EQ(c.SimulatorIP, "127.0.0.1");
             EXPECT_EQ(c.RHMIP, "127.0.0.1");
         },
         ConfigurationKeys{false}},
    };
}

// Every case runs in a fresh temporary folder. The file is named settings.xml, and the path is
// printed in the read line.
TEST(ConfigurationLoad, TableOfFiles) {
    for (const Case& test : cases()) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const std::string path = dir.file("settings.xml");
        // An empty text writes no file, so load() meets a missing path.
        if (!test.xml.empty()) dir.write("settings.xml", test.xml);
        Configuration configuration(path, test.keys);
        bool result;
        ConsoleCapture output;
        {
            result = configuration.load();
        }
        EXPECT_EQ(result, test.result);
        const std::string out = output.out();
        // Standard output must start with the read line naming the path that was loaded.
        EXPECT_EQ(out.rfind(kReadLine + path + "\n", 0), 0u) << out;
        // The success line appears exactly when load() returned true.
        EXPECT_EQ(out.find(kSuccessLine) != std::string::npos, test.result) << out;
        const auto err = lines(output.err());
        // Stops the case if the line counts differ, so the indexing below stays within both
        // vectors.
        ASSERT_EQ(err.size(), test.errLines.size()) << output.err();
        for (std::size_t i = 0; i < err.size(); ++i) {
            // For a wildcard line, the line must start with HX>ERROR>, carry some text after it,
            // and end with what follows the '*'. With nothing after the '*', any ending passes.
            const std::size_t any = test.errLines[i].find('*');
            if (any != std::string::npos) {
                EXPECT_EQ(err[i].rfind("HX>ERROR>", 0), 0u) << err[i];
                EXPECT_GT(err[i].size(), std::string("HX>ERROR>").size()) << "the reader's description is missing";
                const std::string tail = test.errLines[i].substr(any + 1);
                // The start position is clamped at 0, so a tail longer than the line fails the
                // comparison instead of reading before the line.
                EXPECT_EQ(err[i].compare(err[i].size() - std::min(tail.size(), err[i].size()), tail.size(), tail), 0)
                    << err[i];
            } else {
                EXPECT_EQ(err[i], test.errLines[i]);
            }
        }
        if (test.check) test.check(configuration);

        // The same text given as text: the same result and the same lines.
        if (test.xml.empty()) continue;
        // The same text is given directly, under the same path, and must give the same return
        // value and byte-for-byte the same standard error.
        Configuration fromText(path, test.keys);
        ConsoleCapture textOutput;
        EXPECT_EQ(fromText.loadText(test.xml), test.result);
        EXPECT_EQ(textOutput.err(), output.err());
        if (test.check) test.check(fromText);
    }
}

TEST(ConfigurationLoad, DefaultsBeforeAnyRead) {
    Configuration configuration("unused.xml");
    EXPECT_EQ(configuration.path(), "unused.xml");
    EXPECT_EQ(configuration.SPO2Scale, 5);
    EXPECT_EQ(configuration.SimulatorIP, "127.0.0.1");
    EXPECT_EQ(configuration.RHMIP, "127.0.0.1");
    EXPECT_TRUE(configuration.SPO2Calibration.empty());
    EXPECT_TRUE(configuration.IPAddress.empty());
}

// A second load replaces the tables instead of merging them: key 90 and CO2 key 60 must be gone
// after the reread.
TEST(ConfigurationLoad, RereadForgetsDeletedEntries) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    Configuration configuration(path);
    ConsoleCapture quiet;
    dir.write("settings.xml", file("<Entry key=\"90\" value=\"600\"/><Entry key=\"100\" value=\"300\"/>",
                                   "<Entry key=\"40\" value=\"500\"/><Entry key=\"60\" value=\"700\"/>"));
    ASSERT_TRUE(configuration.load());
    dir.write("settings.xml", file("<Entry key=\"100\" value=\"300\"/>", "<Entry key=\"40\" value=\"500\"/>"));
    ASSERT_TRUE(configuration.load());
    EXPECT_EQ(configuration.SPO2Calibration, (std::map<float, float>{{100.f, 300.f}}));
    EXPECT_EQ(configuration.CO2Calibration, (std::map<float, float>{{40.f, 500.f}}));
}

// Keys and values are floats, and 0.5 and 412.25 are exact in binary, so the comparison can be
// exact.
TEST(ConfigurationLoad, FractionalKeysKeepTheirValue) {
    TempDir dir;
    dir.write("settings.xml", file("<Entry key=\"0.5\" value=\"412.25\"/>"));
    Configuration configuration(dir.file("settings.xml"));
    ConsoleCapture quiet;
    ASSERT_TRUE(configuration.load());
    EXPECT_EQ(configuration.SPO2Calibration, (std::map<float, float>{{0.5f, 412.25f}}));
}

// ---- save ----

namespace fs = std::filesystem;

const std::string kSaveFailed = "Unable to save the configuration file";

// Reads in binary mode, so CR LF line ends and non-UTF-8 bytes come back unchanged.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files in the folder whose names end with `suffix`, sorted.
std::set<std::string> filesEndingWith(const TempDir& dir, const std::string& suffix) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.insert(name);
    }
    return names;
}

// The local time in the day-month-year hour-minute-second form that backup names use, for example
// "05-03-2024 14-07-09".
std::string stampAt(std::time_t when) {
    std::tm local = *std::localtime(&when);
    char text[32];
    std::strftime(text, sizeof text, "%d-%m-%Y %H-%M-%S", &local);
    return text;
}

// A configuration as the calibration leaves it before saving; the numbers test the
// writer's formats (0.5, whole numbers, a float needing all 9 digits).
void fill(Configuration& c) {
    c.IPAddress = "127.0.0.5";
    c.IPRangeStart = "127.0.0.10";
    c.IPRangeEnd = "127.0.0.20";
    // The &, < and > in the serial id must be escaped when written and restored when read.
    c.SerialID = "HX&<0042>";
    c.SPO2Scale = 4;
    c.SPO2Calibration = {{0.5f, 412.25f}, {95.f, 300.f}, {98.f, 250.f}};
    c.CO2Calibration = {{0.f, 0.f}, {0.1f, -7.f}, {40.f, 500.f}};
}

void expectFilled(const Configuration& c) {
    EXPECT_EQ(c.IPAddress, "127.0.0.5");
    EXPECT_EQ(c.IPRangeStart, "127.0.0.10");
    EXPECT_EQ(c.IPRangeEnd, "127.0.0.20");
    EXPECT_EQ(c.SerialID, "HX&<0042>");
    EXPECT_EQ(c.SPO2Scale, 4);
    EXPECT_EQ(c.SPO2Calibration, (std::map<float, float>{{0.5f, 412.25f}, {95.f, 300.f}, {98.f, 250.f}}));
    EXPECT_EQ(c.CO2Calibration, (std::map<float, float>{{0.f, 0.f}, {0.1f, -7.f}, {40.f, 500.f}}));
}

// The previous file, with what the writer drops (comments, an unknown element, CR LF
// line ends, a byte that is not UTF-8, no final line end): the backup must keep it all.
const std::string kOldFile = "<?xml version=\"1.0\"?>\r\n<!-- site A -->\r\n<Halvex><Extra>\xff</Extra>" +
                             file().substr(file().find("<Halvex>") + 8, std::string::npos);

TEST(ConfigurationSave, WritesAFileThatReadsBackAndBacksUpTheOldOneExactly) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    std::string old = kOldFile;
    // Drops the final '\n' that file() ends with.
    old.pop_back();  // no final line end
    dir.write("settings.xml", old);
#ifndef _WIN32  // Windows keeps only a read-only attribute
    // An unusual mode, owner read/write plus group read, so the check below shows the new file
    // took over the old file's mode.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    Configuration configuration(path);
    fill(configuration);

    ConsoleCapture output;
    // The times before and after bound the save, so the backup's stamp must be one of the seconds
    // in between.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(configuration.save()) << output.err();
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(output.lines(ConsoleCapture::Channel::Out),
              (std::vector<std::string>{"HX>Configuration file has been written at: " + path, path}));
    EXPECT_EQ(output.err(), "");
    expectFilled(configuration);

    // Exactly one .bak file, with the old text byte for byte, including the CR LF ends, the 0xff
    // byte and the missing final line end.
    const auto backups = filesEndingWith(dir, ".bak");
    ASSERT_EQ(backups.size(), 1u);
    const std::string backup = *backups.begin();
    std::set<std::string> allowed;
    for (std::time_t t = before; t <= after; ++t) allowed.insert("settings.xml." + stampAt(t) + ".bak");
    EXPECT_TRUE(allowed.count(backup)) << backup;
    EXPECT_EQ(readBytes(dir.file(backup)), old);
    EXPECT_TRUE(filesEndingWith(dir, ".tmp").empty());
#ifndef _WIN32
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif

    // The v2.2 edition reads back what it wrote.
    Configuration reread(path, ConfigurationKeys{});
    ConsoleCapture quiet;
    ASSERT_TRUE(reread.load()) << quiet.err();
    expectFilled(reread);
    EXPECT_EQ(quiet.err(), "");
}

// Pins the exact layout. Elements come in a fixed order with four-space indents. An empty range
// start is written as a self-closing element, and spaces inside a value are kept. Entries are
// written in ascending key order. Whole numbers carry no decimal point, and 1/3 and 1e-7 get nine
// significant digits, so each float reads back to the same value.
TEST(ConfigurationSave, WrittenText) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    dir.write("settings.xml", file());
    Configuration configuration(path);
    configuration.IPAddress = "127.0.0.5";
    configuration.IPRangeStart = "";
    configuration.IPRangeEnd = " 127.0.0.9 ";
    configuration.SerialID = "HX-1";
    // A negative scale is written as it is.
    configuration.SPO2Scale = -3;
    configuration.CO2Calibration = {{40.f, 500.f}};
    // The map sorts these as 1/3 ≈ 0.333, 0.5 and 97, which is the order the entries must appear
    // in.
    configuration.SPO2Calibration = {{97.f, 0.5f}, {0.5f, 97.f}, {1.f / 3.f, 1e-7f}};
    ConsoleCapture quiet;
    ASSERT_TRUE(configuration.save()) << quiet.err();
    EXPECT_EQ(readBytes(path),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<Halvex>\n"
              "    <IPAddress>127.0.0.5</IPAddress>\n"
              "    <IPRangeStart/>\n"
              "    <IPRangeEnd> 127.0.0.9 </IPRangeEnd>\n"
              "    <SerialID>HX-1</SerialID>\n"
              "    <SPO2Scale>-3</SPO2Scale>\n"
              "    <CO2Calibration>\n"
              "        <Entry key=\"40\" value=\"500\"/>\n"
              "    </CO2Calibration>\n"
              "    <SPO2Calibration>\n"
              "        <Entry key=\"0.333333343\" value=\"1.00000001e-07\"/>\n"
              "        <Entry key=\"0.5\" value=\"97\"/>\n"
              "        <Entry key=\"97\" value=\"0.5\"/>\n"
              "    </SPO2Calibration>\n"
              "</Halvex>\n");
}

// A configuration file the operator made read-only is not replaced (checked by its
// mode, since root may write any file); the backup is still made.
TEST(ConfigurationSave, ReadOnlyFileIsLeftAsItWas) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    dir.write("settings.xml", kOldFile);
    // Mode 0444: read-only for everyone.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Configuration configuration(path);
    fill(configuration);
    ConsoleCapture output;
    // The save fails with the read-only line and the fixed failure line. The file's text and mode
    // are unchanged, and the in-memory values are kept.
    EXPECT_FALSE(configuration.save());
    EXPECT_EQ(output.lines(ConsoleCapture::Channel::Err),
              (std::vector<std::string>{"HX>ERROR>The configuration file is read-only: " + path, kSaveFailed}));
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(readBytes(path), kOldFile);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto backups = filesEndingWith(dir, ".bak");
    ASSERT_EQ(backups.size(), 1u);
    // The backup is made before the read-only check refuses the rename, and it holds the old text.
    EXPECT_EQ(readBytes(dir.file(*backups.begin())), kOldFile);
    EXPECT_TRUE(filesEndingWith(dir, ".tmp").empty());
    expectFilled(configuration);
}

// A full disk is made with a file size limit, and links need no privilege: POSIX only.
#ifndef _WIN32
// Whatever stops the backup, the file is not touched and nothing half-made is left.
TEST(ConfigurationSave, BackupThatCannotBeMadeStopsTheSave) {
    struct BackupCase {
        const char* name;
        std::string fileName;
        // Bytes, as the size limit takes them. 16 is smaller than kOldFile, so copying it into the
        // backup must fail.
        rlim_t sizeLimit;  // 0: none
        std::string reason;  // in the error line, before the backup's path
    };
    // A name that fits the file system but not once the stamp is added to it.
    const std::string longName = std::string(240, 'c') + ".xml";
    // 240 + 4 = 244 characters fit. Adding ".<stamp>.bak" (1 + 19 + 4 = 24 characters) gives 268,
    // past the 255-byte name limit of common file systems.
    const std::vector<BackupCase> backupCases = {
        {"backup name too long for the file system", longName, 0, "Unable to create"},
        {"disk full while copying", "settings.xml", 16, "Unable to write"},
    };
    for (const BackupCase& test : backupCases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const std::string path = dir.file(test.fileName);
        dir.write(test.fileName, kOldFile);
        Configuration configuration(path);
        fill(configuration);
        ConsoleCapture output;
        bool result;
        {
            // The limit exists only inside this block, so it covers the save and not the checks
            // that follow.
            std::optional<FileSizeLimit> limit;
            if (test.sizeLimit != 0) limit.emplace(test.sizeLimit);
            result = configuration.save();
        }
        EXPECT_FALSE(result);
        const auto err = output.lines(ConsoleCapture::Channel::Err);
        ASSERT_EQ(err.size(), 2u) << output.err();
        EXPECT_EQ(err[0].rfind("HX>ERROR>", 0), 0u) << err[0];
        // The failing step's reason is followed by the backup's path, which is the file's path
        // plus a dot and the stamp.
        EXPECT_EQ(err[0].rfind("HX>ERROR>" + test.reason + " " + path + ".", 0), 0u) << err[0];
        // The system's reason follows the backup's name.
        EXPECT_NE(err[0].find(".bak: "), std::string::npos) << "the reason is missing: " << err[0];
        EXPECT_EQ(err[1], kSaveFailed);
        EXPECT_EQ(output.out(), "");
        EXPECT_EQ(readBytes(path), kOldFile);
        EXPECT_TRUE(filesEndingWith(dir, ".bak").empty()) << "a partial backup was left";
        EXPECT_TRUE(filesEndingWith(dir, ".tmp").empty());
        expectFilled(configuration);
    }
}

// The disk fills while the new text is written: the old file stays whole and is
// still the configuration file; the backup made before is kept.
TEST(ConfigurationSave, FullDiskWhileWritingKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    dir.write("settings.xml", kOldFile);
    Configuration configuration(path);
    fill(configuration);
    // 500 more entries push the new text far past the limit. The backup, a copy of the old text,
    // still fits within 100 bytes of headroom.
    for (int key = 0; key < 500; ++key) configuration.CO2Calibration[1000.f + key] = 1.f;  // far above the limit
    ConsoleCapture output;
    bool result;
    {
        // Room for the backup's copy of kOldFile, but not for the enlarged new text.
        FileSizeLimit limit(kOldFile.size() + 100);
        result = configuration.save();
    }
    EXPECT_FALSE(result);
    const auto err = output.lines(ConsoleCapture::Channel::Err);
    ASSERT_EQ(err.size(), 2u) << output.err();
    EXPECT_EQ(err[0].rfind("HX>ERROR>Unable to write " + path, 0), 0u) << err[0];
    EXPECT_EQ(err[1], kSaveFailed);
    EXPECT_EQ(readBytes(path), kOldFile);
    const auto backups = filesEndingWith(dir, ".bak");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readBytes(dir.file(*backups.begin())), kOldFile);
    EXPECT_TRUE(filesEndingWith(dir, ".tmp").empty());
}

#endif  // _WIN32

// The steps that take a save to the disk, recorded in order and each done through the
// platform's; the n-th one (from 0) fails on cue, before it is done, as a disk that
// goes away would make it fail.
class RecordingDurability : public halvex::platform::Durability {
public:
    // failAt is the 0-based index of the step that throws. kNever, the largest size_t, is never
    // reached, so every step succeeds.
    RecordingDurability(const TempDir& dir, std::size_t failAt = kNever) : dir_(dir), failAt_(failAt) {}
    static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

    // Each step recorded so far, including the one that failed.
    std::vector<std::string> steps;

    // Each override records the step and then hands it to the platform's own Durability, so the
    // file operations really happen.
    void flushFile(std::FILE* stream, const std::string& path) override {
        step("flush " + name(path));
        platform().flushFile(stream, path);
    }
    void rename(const std::string& from, const std::string& to) override {
        step("rename " + name(from) + " -> " + name(to));
        platform().rename(from, to);
    }
    void flushFolder(const std::string& folder) override {
        step("flush folder " + name(folder));
        platform().flushFolder(folder);
    }

private:
    static halvex::platform::Durability& platform() { return halvex::platform::platformDurability(); }
    // The step is recorded before the throw, so a failed step appears last in `steps`, and its
    // operation is never done.
    void step(const std::string& what) {
        steps.push_back(what);
        if (steps.size() - 1 == failAt_)
            throw std::runtime_error("disk gone at " + what);
    }
    // Relative to the test's folder ("." for itself), the backup's stamp as <stamp>.
    std::string name(const std::string& path) const {
        // The test folder itself is written as ".". Any other path becomes its file name with the
        // stamp replaced by <stamp>, so the expected order does not depend on the clock.
        if (fs::path(path) == fs::path(dir_.path()))
            return ".";
        static const std::regex stamp("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}-[0-9]{2}-[0-9]{2}");
        return std::regex_replace(fs::path(path).filename().string(), stamp, "<stamp>");
    }

    // A reference: the TempDir must outlive this object.
    const TempDir& dir_;
    const std::size_t failAt_;
};

// A power cut must never leave the configuration file empty: the backup and the new
// text are on the disk before the rename puts the new text under the file's name, and
// the folder (the names) after it.
TEST(ConfigurationSave, BackupAndNewTextReachTheDiskBeforeTheRenameAndTheFolderAfter) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    dir.write("settings.xml", kOldFile);
    Configuration configuration(path);
    fill(configuration);
    RecordingDurability disk(dir);
    // The recorder is declared before the save, so it is alive for the whole save.
    configuration.setDurability(disk);
    ConsoleCapture output;
    ASSERT_TRUE(configuration.save()) << output.err();
    // The backup's text, then the folder holding its name, then the temporary text are made
    // durable; only then does the rename take the file's name, and the folder is flushed once more
    // to keep the new name.
    EXPECT_EQ(disk.steps, (std::vector<std::string>{"flush settings.xml.<stamp>.bak", "flush folder .",
                                                    "flush settings.xml.tmp", "rename settings.xml.tmp -> settings.xml",
                                                    "flush folder ."}));
}

// Each step failing in turn: the save reports it with its two lines; before the
// rename the file is the old one, after it the new one; never a temporary file or a
// partial backup left behind.
TEST(ConfigurationSave, AFailedStepToTheDiskFailsTheSave) {
    // The five steps listed in the test above. failAt == 5 fails none of them.
    constexpr std::size_t kSteps = 5;
    for (std::size_t failAt = 0; failAt <= kSteps; ++failAt) {
        SCOPED_TRACE("step " + std::to_string(failAt) + " fails");
        TempDir dir;
        const std::string path = dir.file("settings.xml");
        dir.write("settings.xml", kOldFile);
        Configuration configuration(path);
        fill(configuration);
        RecordingDurability disk(dir, failAt);
        configuration.setDurability(disk);
        ConsoleCapture output;
        const bool saved = configuration.save();
        EXPECT_TRUE(filesEndingWith(dir, ".tmp").empty());
        const auto backups = filesEndingWith(dir, ".bak");
        for (const std::string& backup : backups)
            EXPECT_EQ(readBytes(dir.file(backup)), kOldFile);
        if (failAt == kSteps) {  // every step passed
            EXPECT_TRUE(saved) << output.err();
            EXPECT_EQ(disk.steps.size(), kSteps);
            break;
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(disk.steps.size(), failAt + 1);
        const auto err = output.lines(ConsoleCapture::Channel::Err);
        ASSERT_EQ(err.size(), 2u) << output.err();
        EXPECT_EQ(err[0], "HX>ERROR>disk gone at " + disk.steps.back());
        EXPECT_EQ(err[1], kSaveFailed);
        // Steps 0 and 1 are the backup's own flush and its folder's flush. Failing either leaves
        // no backup; from step 2 on, the backup stays.
        EXPECT_EQ(backups.size(), failAt < 2 ? 0u : 1u) << "a backup whose flush failed is no backup";
        // Steps 0 to 3 fail before the rename, so the old file remains. Step 4 is the folder flush
        // after the rename, so the new text is already in place.
        if (failAt < 4) {
            EXPECT_EQ(readBytes(path), kOldFile);
        } else {
            Configuration reread(path);
            ASSERT_TRUE(reread.load());
            expectFilled(reread);
        }
    }
}

// Saves within one second never overwrite a backup: the time-stamped names are taken
// beforehand for the whole window, so both saves must number theirs.
TEST(ConfigurationSave, SavesInTheSameSecondKeepEveryBackup) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    dir.write("settings.xml", kOldFile);
    const std::time_t start = std::time(nullptr);
    std::set<std::string> taken;
    // Backups already exist for each second from the start to 3 s later, so neither save finds its
    // plain stamped name free.
    for (std::time_t t = start; t <= start + 3; ++t) {
        const std::string name = "settings.xml." + stampAt(t) + ".bak";
        dir.write(name, "earlier backup " + name);
        taken.insert(name);
    }
    Configuration configuration(path);
    fill(configuration);
    ConsoleCapture output;
    ASSERT_TRUE(configuration.save()) << output.err();
    const std::string firstWritten = readBytes(path);
    configuration.SPO2Scale = 7;
    ASSERT_TRUE(configuration.save()) << output.err();
    // Both saves must fall inside the four occupied seconds, or one could have taken an unnumbered
    // name and the test would prove nothing.
    ASSERT_LE(std::time(nullptr), start + 3) << "the saves took too long for this test";

    for (const std::string& name : taken) EXPECT_EQ(readBytes(dir.file(name)), "earlier backup " + name);
    std::vector<std::string> made;
    for (const std::string& name : filesEndingWith(dir, ".bak"))
        if (!taken.count(name)) made.push_back(name);
    ASSERT_EQ(made.size(), 2u);
    // A free name is found by inserting .1 or .2 between the stamp and .bak.
    const std::regex numbered(R"(settings\.xml\.\d\d-\d\d-\d{4} \d\d-\d\d-\d\d\.[12]\.bak)");
    std::set<std::string> contents;
    for (const std::string& name : made) {
        EXPECT_TRUE(std::regex_match(name, numbered)) << name;
        contents.insert(readBytes(dir.file(name)));
    }
    // The first save backs up kOldFile and the second backs up the first save's text. Each must be
    // kept under its own name.
    EXPECT_EQ(contents, (std::set<std::string>{kOldFile, firstWritten}));
    EXPECT_TRUE(filesEndingWith(dir, ".tmp").empty());
}

// A file deleted while the bridge ran holds nothing to lose: the calibration is
// written without a backup rather than dropped.
TEST(ConfigurationSave, MissingFileIsWrittenWithoutBackup) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    Configuration configuration(path);
    fill(configuration);
    ConsoleCapture output;
    ASSERT_TRUE(configuration.save()) << output.err();
    // With no file present, the save notes that there is nothing to back up, then writes as usual.
    EXPECT_EQ(output.lines(ConsoleCapture::Channel::Out),
              (std::vector<std::string>{"HX>No configuration file to back up at: " + path,
                                        "HX>Configuration file has been written at: " + path, path}));
    EXPECT_TRUE(filesEndingWith(dir, ".bak").empty());
    Configuration reread(path, ConfigurationKeys{});
    ASSERT_TRUE(reread.load());
    expectFilled(reread);
}

#ifndef _WIN32
// A configuration path that is a link keeps being a link to the rewritten file.
TEST(ConfigurationSave, LinkedFileIsRewrittenThroughTheLink) {
    TempDir dir;
    dir.write("real.xml", kOldFile);
    const std::string link = dir.file("settings.xml");
    // The link's target is relative, so it resolves within the link's own folder.
    fs::create_symlink("real.xml", link);
    Configuration configuration(link);
    fill(configuration);
    ConsoleCapture output;
    ASSERT_TRUE(configuration.save()) << output.err();
    EXPECT_TRUE(fs::is_symlink(link));
    // The text behind the link changed and the link is still a link. The backup is named after the
    // configured path, not the target.
    EXPECT_NE(readBytes(dir.file("real.xml")), kOldFile);
    const auto backups = filesEndingWith(dir, ".bak");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups.begin()->rfind("settings.xml.", 0), 0u);
    EXPECT_EQ(readBytes(dir.file(*backups.begin())), kOldFile);
    EXPECT_TRUE(filesEndingWith(dir, ".tmp").empty());
}
#endif  // _WIN32

}  // namespace
