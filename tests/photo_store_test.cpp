// The context's photo store against the real database and a real data
// directory: listing photos, copying them into the photo cache with the
// exact bytes, and keeping untrusted stored names inside the cache.

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/sender_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytea;
using testsupport::ReadFile;
using testsupport::SenderFixture;

// Every byte value once, then a tag that makes the content unique.
std::string PhotoBytes(int tag) {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes + std::to_string(tag);
}

class PhotoStoreTest : public SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        // The cache sits three levels below the watched tree, so a name that
        // climbs out of it would still land where Tree() sees it.
        root = dataDir->Path() + "/watched";
        context->dataDir = root + "/a/b/c";
        fs::create_directories(context->dataDir);
    }

    std::string PhotoDir(int id) const { return context->dataDir + "/fotos/" + std::to_string(id); }

    int Photo(int id, int uid, int tipo, int objid, const std::string& nameSql, const std::string& contentSql) {
        return db->InsertId("INSERT INTO tblfotos (id,uid,tipo,objid,nome,foto) VALUES (" + std::to_string(id) +
                            "," + std::to_string(uid) + "," + std::to_string(tipo) + "," + std::to_string(objid) +
                            "," + nameSql + "," + contentSql + ") RETURNING id");
    }

    // Every entry below root (directories with a trailing '/'), relative.
    std::set<std::string> Tree() const {
        std::set<std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            std::string rel = fs::relative(e.path(), root).string();
            entries.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
        }
        return entries;
    }

    std::string root;
};

TEST_F(PhotoStoreTest, GetPhotosListsIdsInIdOrderFilteredAndLimited) {
    // Without the installation's index the rows come back in storage order,
    // so only the query's own ordering can give id order.
    db->Exec("DROP INDEX tblfotos_owner");
    // Inserted out of id order; 40, 41 and 42 differ in owner, kind, record.
    for (int id : {50, 20, 35}) Photo(id, 7, 9, 501, "'f.jpg'", "'x'");
    Photo(40, 8, 9, 501, "'f.jpg'", "'x'");
    Photo(41, 7, 10, 501, "'f.jpg'", "'x'");
    Photo(42, 7, 9, 502, "'f.jpg'", "'x'");

    struct Case {
        int owner, kind, record, limit;
        std::vector<int> ids;
    } cases[] = {
        {7, 9, 501, 10, {20, 35, 50}}, {7, 9, 501, 3, {20, 35, 50}},
        {7, 9, 501, 2, {20, 35}},      {7, 9, 501, 0, {}},
        {7, 9, 501, -1, {}},           {8, 9, 501, 10, {40}},
        {7, 10, 501, 5, {41}},         {7, 9, 502, 10, {42}},
        {7, 9, 503, 10, {}},
    };
    // One reader for all cases, as the parcel sender hands over its own.
    VORN::DataReader reader("SendMessageEncomenda");
    reader.Connect(u_string(db->ConnectionString()));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.owner << "/" << c.kind << "/" << c.record << " limit " << c.limit);
        Json::Value marker(Json::objectValue);
        marker["id"] = 999;
        std::vector<Json::Value> list = {marker};  // appended to, never cleared
        EXPECT_EQ(context->GetPhotos(c.owner, c.kind, c.record, list, c.limit, reader),
                  static_cast<int>(c.ids.size()));
        ASSERT_EQ(list.size(), c.ids.size() + 1);
        EXPECT_EQ(list[0], marker);
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(list[i + 1].getMemberNames(), std::vector<std::string>{"id"});
            EXPECT_TRUE(list[i + 1]["id"].isInt());
            EXPECT_EQ(list[i + 1]["id"], c.ids[i]);
        }
    }
}

TEST_F(PhotoStoreTest, GetPhotosReportsAFailedQuery) {
    db->Exec("DROP TABLE tblfotos");
    VORN::DataReader reader("SendMessageEncomenda");
    reader.Connect(u_string(db->ConnectionString()));
    std::vector<Json::Value> list(1);
    EXPECT_EQ(context->GetPhotos(7, 9, 501, list, 10, reader), -1);
    EXPECT_EQ(list.size(), 1u);
}

// Stored names are untrusted: whatever they hold, the photo lands in its own
// directory of the cache with the exact bytes, and nothing else is written.
TEST_F(PhotoStoreTest, PhotoIsCopiedIntoTheCacheUnderASafeName) {
    struct Case {
        const char* nameSql;
        const char* file;  // "" stands for "<id>.jpg", null for the stored name itself
    } cases[] = {
        {"'p1.jpg'", "p1.jpg"},
        {"'../../etc/passwd'", "passwd"},
        {"'a/b.png'", "b.png"},
        {"'/abs/c.png'", "c.png"},
        {"'foto \xe9.jpg'", "foto \xe9.jpg"},  // Latin-1 name kept as it is
        {"'a\\b.jpg'", "a\\b.jpg"},            // no separator on this system
        {"''", ""},
        {"NULL", ""},
        {"'..'", ""},
        {"'.'", ""},
        {"'x/..'", ""},
        {"'dir/'", ""},
        {"'/'", ""},
        {"E'a\\nb.jpg'", ""},
        {"E'tab\\tb.jpg'", ""},
        {"E'esc\\x1b.jpg'", ""},
        {"E'del\\x7f.jpg'", ""},
        {"'../../a/b/c/fotos/1/p1.jpg'", "p1.jpg"},  // another photo's file
        {"repeat('y', 196) || '.jpg'", nullptr},     // the longest name kept
        {"repeat('x', 300) || '.jpg'", ""},          // longer than a file name can be
    };
    std::set<std::string> expectedTree = {"a/", "a/b/", "a/b/c/", "a/b/c/fotos/"};
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.nameSql);
        Photo(id, 7, 9, 501, c.nameSql, Bytea(PhotoBytes(id)));
        const std::string file = c.file == nullptr ? std::string(196, 'y') + ".jpg"
                                 : *c.file         ? c.file
                                                   : std::to_string(id) + ".jpg";
        const std::string path = PhotoDir(id) + "/" + file;

        EXPECT_EQ(context->FOTO_GetFromDB(id).str(), path);
        EXPECT_EQ(ReadFile(path), PhotoBytes(id));
        expectedTree.insert("a/b/c/fotos/" + std::to_string(id) + "/");
        expectedTree.insert("a/b/c/fotos/" + std::to_string(id) + "/" + file);
    }
    EXPECT_EQ(Tree(), expectedTree);
    EXPECT_EQ(ReadFile(PhotoDir(1) + "/p1.jpg"), PhotoBytes(1));
}

TEST_F(PhotoStoreTest, MissingPhotoOrContentGivesNoPathAndWritesNothing) {
    Photo(1, 7, 9, 501, "'null.jpg'", "NULL");
    Photo(2, 7, 9, 501, "'empty.jpg'", "''::bytea");
    for (int id : {1, 2, 3}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(context->FOTO_GetFromDB(id).str(), "");
    }
    EXPECT_EQ(Tree(), (std::set<std::string>{"a/", "a/b/", "a/b/c/"}));
}

TEST_F(PhotoStoreTest, FetchReplacesWhatTheCacheHeld) {
    // A planted link at the photo's path must be replaced, not written
    // through; a stale copy must give way to the stored bytes.
    const std::string outside = root + "/outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_directories(PhotoDir(1));
    fs::create_symlink(outside, PhotoDir(1) + "/p1.jpg");
    Photo(1, 7, 9, 501, "'p1.jpg'", Bytea(PhotoBytes(1)));

    const std::string path = PhotoDir(1) + "/p1.jpg";
    ASSERT_EQ(context->FOTO_GetFromDB(1).str(), path);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadFile(path), PhotoBytes(1));
    EXPECT_EQ(ReadFile(outside), "keep");

    db->Exec("UPDATE tblfotos SET foto=" + Bytea(PhotoBytes(2)) + " WHERE id=1");
    ASSERT_EQ(context->FOTO_GetFromDB(1).str(), path);
    EXPECT_EQ(ReadFile(path), PhotoBytes(2));
    EXPECT_EQ(Tree(), (std::set<std::string>{"a/", "a/b/", "a/b/c/", "a/b/c/fotos/", "a/b/c/fotos/1/",
                                             "a/b/c/fotos/1/p1.jpg", "outside.txt"}));
}

}  // namespace
