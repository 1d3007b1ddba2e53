// Every user-interface description: GTK accepts it, every handler it names
// is exported by its program, and every signal that passes another object
// to its handler says so explicitly (swapped="no").
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "arkem_paths.h"

namespace {
// The program that loads each description.
const std::map<std::string, std::string> kPrograms = {
    {"arkemcfg.glade", "configurator/arkemdcfg"},
    {"arkemmon.glade", "monitor/arkemdmon"},
};

// Runs the command through the shell and collects its standard output in blocks of up to 4096
// bytes. The status is pclose's wait status, so 0 means a normal exit with code 0; when popen
// fails it keeps the caller's value.
std::string Output(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::vector<std::string> Descriptions() {
    std::vector<std::string> names;
    DIR* dir = opendir(ARKEM_SOURCE_DIR "/resources");
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The suffix is 6 characters long; asking for more keeps the subtraction from wrapping
        // below zero. For "arkemmon.glade", 14 characters, the comparison starts at 8.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".glade") == 0) names.push_back(name);
    }
    closedir(dir);
    return names;
}

TEST(GladeTest, DescriptionsAreValidAndTheirHandlersExported) {
    std::vector<std::string> names = Descriptions();
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string path = std::string(ARKEM_SOURCE_DIR "/resources/") + name;
        int status = -1;
        std::string said = Output("gtk-builder-tool validate '" + path + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << said;

        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string xml = text.str();
        std::set<std::string> handlers;
        for (size_t at = xml.find("<signal "); at != std::string::npos; at = xml.find("<signal ", at + 1)) {
            std::string tag = xml.substr(at, xml.find('>', at) - at + 1);
            size_t h = tag.find("handler=\"");
            if (h != std::string::npos) {
                // Skips the 9 characters of handler=" so that h stands on the name: in
                // handler="on_ok" the closing quote is 5 further on and the set gets on_ok.
                h += 9;
                handlers.insert(tag.substr(h, tag.find('"', h) - h));
            }
            // GtkBuilder swaps the arguments by default once a signal names an object, so the
            // handler would get that object first and the emitter last.
            if (tag.find(" object=") != std::string::npos) {
                EXPECT_NE(tag.find("swapped=\"no\""), std::string::npos) << tag;
            }
        }
        // A new description needs an entry in kPrograms: without one the assertion ends the whole
        // test, and the remaining descriptions go unchecked.
        auto program = kPrograms.find(name);
        ASSERT_NE(program, kPrograms.end()) << "no program known for " << name;
        std::string symbols = Output("nm -D --defined-only '" ARKEM_BUILD_DIR "/" + program->second + "'", &status);
        ASSERT_EQ(status, 0) << program->second << " is not built";
        std::set<std::string> exported;
        std::istringstream lines(symbols);
        for (std::string line; std::getline(lines, line);) {
            // The symbol is the last field of an nm line: "0000000000001139 T on_ok" gives on_ok.
            size_t space = line.rfind(' ');
            if (space != std::string::npos) exported.insert(line.substr(space + 1));
        }
        for (const std::string& h : handlers) EXPECT_TRUE(exported.count(h)) << h << " is not exported by " << program->second;
    }
}

// The monitor's description: its four windows and its bindings, counted by
// xmllint as a reader of the file would.
TEST(GladeTest, TheMonitorHasFourWindowsAndTwentyTwoBindingsToTwentyHandlers) {
    const std::string path = ARKEM_SOURCE_DIR "/resources/arkemmon.glade";
    int status = -1;
    // The expression stands in single quotes for the shell, so strings inside it need double
    // quotes. The line break xmllint prints stays in the result, hence the \n in the expected
    // values.
    auto count = [&](const std::string& xpath) {
        return Output("xmllint --xpath '" + xpath + "' '" + path + "' 2>&1", &status);
    };
    EXPECT_EQ(count("count(/interface/object[@class=\"GtkWindow\" or @class=\"GtkDialog\"])"), "4\n");
    EXPECT_EQ(count("count(/interface/object)"), "5\n") << "the four windows and the profile list";
    EXPECT_EQ(count("count(//signal)"), "22\n");
    // Puts each attribute on a line of its own, drops repeats and counts the rest, so a handler
    // shared by several signals counts once.
    std::string handlers = Output("xmllint --xpath '//signal/@handler' '" + path + "' | tr ' ' '\\n' | sort -u | grep -c handler=", &status);
    EXPECT_EQ(handlers, "20\n");
}
}  // namespace
