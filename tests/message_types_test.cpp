// The table of message types is the one home of each type: the operator's
// guide, the message viewer and the demo's queue watcher keep lists of their
// own, and each must say what the table says.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "messages/senders.h"
#include "support/files.h"

namespace {

std::string Lower(std::string text) {
    // The char is cast to unsigned char before tolower, because passing a negative char value is
    // undefined behaviour.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // Comparing only the first prefix.size() characters gives false when text is shorter than the
    // prefix and true for an empty prefix.
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(MessageTypes, EachTipoHasOneRowWithSenderNameAndSourceTable) {
    std::set<int> seen;
    for (const MessageType& type : MessageTypes()) {
        // set::insert returns false in .second for a tipo already seen, which flags a second row
        // for the same tipo.
        EXPECT_TRUE(seen.insert(type.tipo).second) << "tipo " << type.tipo << " has two rows";
        EXPECT_NE(type.send, nullptr) << type.tipo;
        EXPECT_NE(std::string(type.name), "") << type.tipo;
        EXPECT_FALSE(type.needs.empty()) << type.tipo << " names no source table";
        // Address equality requires the lookup to return the table's own row, not an equal copy.
        EXPECT_EQ(FindMessageType(type.tipo), &type);
    }
    EXPECT_EQ(FindMessageType(-1), nullptr);
    // The test expects no row for tipo 104, so adding one means changing this check.
    EXPECT_EQ(FindMessageType(104), nullptr);
}

// docs/operations.md: the table of tipo, message and source record.
TEST(MessageTypes, OperatorsGuideListsEveryTypeAndNoOther) {
    const std::string guide = testsupport::ReadFile(TRELVANO_SOURCE_DIR "/docs/operations.md");
    ASSERT_FALSE(guide.empty());
    // Matches a three-cell row; the first two cells must end in a character that is neither a
    // space nor a pipe, so their trailing padding is trimmed, while the third cell may be empty.
    static const std::regex row(R"(^\| ([^|]*[^ |]) \| ([^|]*[^ |]) \| ([^|]*) \|$)");
    static const std::regex number(R"([0-9]+)");
    // The source cell's first backticked lowercase name is the table compared with the sender's
    // first source table.
    static const std::regex firstTable("`([a-z_]+)`");
    std::map<int, std::pair<std::string, std::string>> documented;  // tipo -> (message, source)
    std::istringstream in(guide);
    std::string line;
    bool inside = false, found = false;
    while (std::getline(in, line)) {
        // The table starts only after this exact header line; the first following line that is
        // empty or does not start with '|' ends it.
        if (line == "| `tipo` | Message | Source record (`objid`) |") {
            inside = found = true;
            continue;
        }
        if (!inside) continue;
        if (line.empty() || line[0] != '|') break;
        std::smatch m;
        // Lines that do not match the row pattern are skipped, as are the separator row and the
        // catch-all row.
        if (!std::regex_match(line, m, row) || StartsWith(m[1], "---") || m[1] == "anything else") continue;
        const std::string tipos = m[1];
        // A first cell may list several tipos; each number found in it gets the same message and
        // source.
        for (std::sregex_iterator it(tipos.begin(), tipos.end(), number), end; it != end; ++it) {
            documented[std::stoi(it->str())] = {m[2], m[3]};
        }
    }
    ASSERT_TRUE(found) << "the guide has no table of message types";
    for (const MessageType& type : MessageTypes()) {
        auto it = documented.find(type.tipo);
        if (it == documented.end()) {
            ADD_FAILURE() << "tipo " << type.tipo << " is missing from the guide's table";
            continue;
        }
        // The guide's message may add words after the table's name, but must begin with it.
        EXPECT_TRUE(StartsWith(it->second.first, type.name))
            << "tipo " << type.tipo << ": the guide says " << it->second.first << ", the table " << type.name;
        std::smatch table;
        ASSERT_TRUE(std::regex_search(it->second.second, table, firstTable)) << it->second.second;
        EXPECT_EQ(table[1], type.needs.front().table) << "tipo " << type.tipo << "'s source record";
        // Rows matched to a sender are erased, so whatever stays in documented has no sender.
        documented.erase(it);
    }
    for (const auto& d : documented) ADD_FAILURE() << "tipo " << d.first << " is in the guide but has no sender";
}

// scripts/viewer: the viewer's names by msgtype (the first tipo of each kind)
// and the watcher's description of a queue row by tipo.
TEST(MessageTypes, ViewerAndWatcherNameEveryTypeAsTheTableDoes) {
    std::string tipos;
    // The tipos are joined as "t1,t2,...," so that 999, appended in the command, closes the Python
    // list as a tipo with no row.
    for (const MessageType& type : MessageTypes()) tipos += std::to_string(type.tipo) + ",";
    const std::string command =
        "/usr/bin/python3 -c '"
        "import json, sys; sys.path.insert(0, \"" TRELVANO_SOURCE_DIR
        "/scripts/viewer\"); import msgview, watch; "
        "print(json.dumps({\"viewer\": {str(k): v for k, v in msgview.MESSAGE_TYPES.items()}, "
        "\"watcher\": {str(t): watch.kind({\"tipo\": t}) for t in [" +
        tipos + "999]}}))' 2>&1";
    const std::string out = testsupport::CommandOutput(command);
    Json::Value lists;
    std::string errors;
    std::istringstream text(out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &lists, &errors)) << out;

    std::set<std::string> viewerNames;
    // Each viewer key must be a tipo the table knows, and the viewer's name, lowercased, must
    // equal the table's name.
    for (const std::string& key : lists["viewer"].getMemberNames()) {
        const std::string name = Lower(lists["viewer"][key].asString());
        viewerNames.insert(name);
        const MessageType* type = FindMessageType(std::stoi(key));
        if (type == nullptr) {
            ADD_FAILURE() << "the viewer names msgtype " << key << ", which no sender sends";
            continue;
        }
        EXPECT_EQ(name, type->name) << "msgtype " << key;
    }
    for (const MessageType& type : MessageTypes()) {
        // viewerNames is a set, so the count is 0 or 1; this checks that some viewer entry carries
        // each table name.
        EXPECT_EQ(viewerNames.count(type.name), 1u) << "the viewer does not know the " << type.name;
        const std::string kind = lists["watcher"][std::to_string(type.tipo)].asString();
        EXPECT_TRUE(StartsWith(kind, type.name)) << "the watcher calls tipo " << type.tipo << " " << kind;
    }
    // A tipo with no row gets the watcher's generic description.
    EXPECT_EQ(lists["watcher"]["999"].asString(), "message type 999");
}

}  // namespace
