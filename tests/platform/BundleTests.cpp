#include "platform/Bundle.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tessary::platform {
namespace {

using PropertyList::Dictionary;
using PropertyList::Value;

Dictionary completeInfo() {
    return Dictionary{
        {"CFBundleIdentifier", "com.veltrano.tessary"},
        {"CFBundleShortVersionString", "1.4.2"},
        {"CFBundleVersion", "142"},
        {"CFBundleExecutable", "TessaryHost"},
        {"LSUIElement", true},
    };
}

struct BundleFixture : ::testing::Test {
    test::TempDir root;
    std::filesystem::path bundle = root / "Tessary.app";

    void SetUp() override {
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        test::writeFile(bundle / "Contents" / "MacOS" / "TessaryHost", "#!/bin/sh\n");
    }
    void writeInfo(const std::string& bytes) const { test::writeFile(bundle / "Contents" / "Info.plist", bytes); }
};

TEST_F(BundleFixture, ReadsXMLAndBinaryInfo) {
    const BundleInfo expected{"com.veltrano.tessary", "1.4.2", "142", "TessaryHost"};
    for (const bool binary : {false, true}) {
        writeInfo(binary ? PropertyList::toBinary(completeInfo()) : PropertyList::toXML(completeInfo()));
        EXPECT_EQ(Bundle::info(bundle), expected) << binary;
        const auto dictionary = Bundle::infoDictionary(bundle);
        ASSERT_TRUE(dictionary.has_value());
        EXPECT_EQ(dictionary->at("LSUIElement"), Value(true));
    }
    EXPECT_EQ(Bundle::resources(bundle), bundle / "Contents" / "Resources");
}

TEST_F(BundleFixture, TheIdentifierAndVersionMustBeTextsTheBuildNeedNot) {
    struct Case {
        const char* name;
        std::function<void(Dictionary&)> change;
        std::optional<BundleInfo> expected;
    };
    const std::vector<Case> cases{
        {"no identifier", [](Dictionary& d) { d.erase("CFBundleIdentifier"); }, std::nullopt},
        {"identifier a number", [](Dictionary& d) { d["CFBundleIdentifier"] = std::int64_t{1}; }, std::nullopt},
        {"no version", [](Dictionary& d) { d.erase("CFBundleShortVersionString"); }, std::nullopt},
        {"version a real", [](Dictionary& d) { d["CFBundleShortVersionString"] = 1.4; }, std::nullopt},
        {"no build", [](Dictionary& d) { d.erase("CFBundleVersion"); },
         BundleInfo{"com.veltrano.tessary", "1.4.2", "", "TessaryHost"}},
        {"build a number", [](Dictionary& d) { d["CFBundleVersion"] = std::int64_t{142}; },
         BundleInfo{"com.veltrano.tessary", "1.4.2", "", "TessaryHost"}},
        {"executable a boolean", [](Dictionary& d) { d["CFBundleExecutable"] = true; },
         BundleInfo{"com.veltrano.tessary", "1.4.2", "142", ""}},
    };
    for (const auto& [name, change, expected] : cases) {
        Dictionary info = completeInfo();
        change(info);
        writeInfo(PropertyList::toXML(info));
        EXPECT_EQ(Bundle::info(bundle), expected) << name;
    }
}

TEST_F(BundleFixture, UnreadableOrBrokenInfoGivesNothing) {
    EXPECT_FALSE(Bundle::info(bundle).has_value()) << "missing";
    const std::string good = PropertyList::toXML(completeInfo());
    for (const std::string& bytes :
         {std::string(), good.substr(0, good.size() / 2), std::string("not a plist"),
          PropertyList::toXML(PropertyList::Array{"com.veltrano.tessary"}), PropertyList::toBinary("text")}) {
        writeInfo(bytes);
        EXPECT_FALSE(Bundle::info(bundle).has_value()) << bytes;
        EXPECT_FALSE(Bundle::infoDictionary(bundle).has_value()) << bytes;
    }
    // A folder or a FIFO in place of the file is refused without hanging.
    std::filesystem::remove(bundle / "Contents" / "Info.plist");
    ASSERT_EQ(mkfifo((bundle / "Contents" / "Info.plist").c_str(), 0600), 0);
    EXPECT_FALSE(Bundle::info(bundle).has_value());
    std::filesystem::remove(bundle / "Contents" / "Info.plist");
    std::filesystem::create_directory(bundle / "Contents" / "Info.plist");
    EXPECT_FALSE(Bundle::info(bundle).has_value());
}

TEST_F(BundleFixture, ASymlinkedBundleIsFollowedToItsRealPlace) {
    writeInfo(PropertyList::toBinary(completeInfo()));
    const auto link = root / "Linked.app";
    std::filesystem::create_directory_symlink(bundle, link);
    EXPECT_EQ(Bundle::info(link)->identifier, "com.veltrano.tessary");
    const auto executableLink = root / "tessary-host";
    std::filesystem::create_symlink(link / "Contents" / "MacOS" / "TessaryHost", executableLink);
    EXPECT_EQ(Bundle::bundleContaining(executableLink), std::filesystem::canonical(bundle));
    EXPECT_EQ(Bundle::bundleContaining(link / "Contents" / "MacOS" / "TessaryHost"),
              std::filesystem::canonical(bundle));
}

TEST_F(BundleFixture, ExecutablesOutsideThePackageLayoutHaveNoBundle) {
    test::writeFile(root / "loose", "");
    std::filesystem::create_directories(root / "Other" / "MacOS");
    test::writeFile(root / "Other" / "MacOS" / "TessaryHost", "");
    EXPECT_FALSE(Bundle::bundleContaining(root / "loose").has_value());
    EXPECT_FALSE(Bundle::bundleContaining(root / "Other" / "MacOS" / "TessaryHost").has_value());
    EXPECT_FALSE(Bundle::bundleContaining(root / "missing").has_value());
    // This test program is built outside any package.
    EXPECT_FALSE(Bundle::mainBundle().has_value());
}

} // namespace
} // namespace tessary::platform
