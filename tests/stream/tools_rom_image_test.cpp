// The tool definition images the stream uploads: the built-in dummy tool, sample files, chunking and
// the part-number field.

#include "stream/RomImage.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Zentarik;

namespace
{

// The built-in dummy tool definition: 752 bytes, zero except these runs.
struct Run
{
    // Counted from the start of the file.
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
};
// Bytes between the runs are zero. A run has to end within the 752 bytes, because expectedDummy()
// copies it without a check; the last one ends at 662 + 2 = 664.
const std::vector<Run> kDummyRuns = {
    {0, {0x4E, 0x44, 0x49, 0x00, 0x71, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02}},
    {20, {0x01, 0x24, 0x80, 0x34, 0x1E, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03}},
    {38, {0x80, 0x3E}},
    {69, {0x08}},
    {86, {0x20, 0x41}},
    {102, {0x70, 0x41}},
    {315, {0x80}},
    {322, {0x80, 0x3F, 0x00, 0x00, 0x00, 0x80}},
    {334, {0x80, 0x3F, 0x00, 0x00, 0x00, 0x80}},
    {346, {0x80, 0x3F}},
    {553, {0x01, 0x02}},
    {572, {0x1F, 0x1F, 0x1F, 0x1F, 0x09, 0x00, 0x00, 0x00, 0x4E, 0x44, 0x49}},
    {592, {0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39}},
    {612, {0x09, 0x01, 0x01, 0x01}},
    {633, {0x01, 0x01, 0x01}},
    {653, {0x80, 0x00, 0x29}},
    {662, {0x80, 0x3F}},
};

// Starts from 752 zero bytes and lays the runs over them. The result is the bare file without the
// padding that loadRomImage() adds.
std::vector<std::uint8_t> expectedDummy()
{
    std::vector<std::uint8_t> bytes(752, 0);
    for (const Run& run : kDummyRuns)
    {
        std::copy(run.bytes.begin(), run.bytes.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(run.offset));
    }
    return bytes;
}

std::string romPath(const std::string& name)
{
    return std::string(ZNDI_TEST_DATA_DIR) + "/roms/" + name;
}

std::vector<std::uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The image starts out zero, so the text is followed by a zero byte that ends the field. The text
// must fit between the offset and the end of the image, as the copy does not check.
RomImage imageWithPartField(const std::string& text)
{
    RomImage image{};
    std::copy(text.begin(), text.end(), image.begin() + kRomPartNumberOffset);
    return image;
}

// Owns a file on disk for as long as the object lives. Keep it in a named variable until the file
// has been read; a temporary would delete it at the end of its statement.
class TempFile
{
public:
    // Seed, test name and object address make up the name, so two objects alive in one test get
    // different files. It has to be created inside a running test, because current_test_info() is
    // null elsewhere.
    explicit TempFile(const std::vector<std::uint8_t>& bytes)
        : m_path(std::filesystem::temp_directory_path() /
                 ("zndi-rom-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                  std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".rom"))
    {
        // Closed when the constructor ends, so the contents are on disk before path() can be asked
        // for.
        std::ofstream out(m_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(m_path); }
    std::string path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

} // namespace

TEST(DummyTool, EmbeddedResourceHoldsTheDefinitionByteForByte)
{
    // Reads the resource directly instead of through loadRomImage(), so the comparison covers its
    // true length of 752 bytes too.
    QFile file(":/tools/dummy_tool.rom");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    EXPECT_EQ(bytes, expectedDummy());
}

TEST(DummyTool, ImageIsPaddedAndCarriesTheReservedPartNumber)
{
    const auto image = loadRomImage(":/tools/dummy_tool.rom");
    ASSERT_TRUE(image.has_value());
    const auto expected = expectedDummy();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image->begin()));
    // Covers the 272 bytes from 752 to 1023.
    EXPECT_TRUE(std::all_of(image->begin() + 752, image->end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(romPartNumber(*image), 999999999);
}

TEST(RomImage, PathsThatCannotBeOpenedGiveNoImage)
{
    EXPECT_FALSE(loadRomImage(romPath("does_not_exist.rom")).has_value());
    // A missing resource must behave like a missing file: no image and no exception.
    EXPECT_FALSE(loadRomImage(":/tools/not_there.rom").has_value());
    EXPECT_FALSE(loadRomImage("").has_value());
    EXPECT_FALSE(loadRomImage(std::string(ZNDI_TEST_DATA_DIR) + "/roms").has_value()); // a directory
}

// A FIFO without a writer would hold a plain open for good; a device would be read for ever.
TEST(RomImage, AFifoOrADeviceIsRefusedWithoutWaiting)
{
    // The process ID keeps test processes running at the same time from sharing a name.
    const std::string fifo =
        (std::filesystem::temp_directory_path() / ("rom-fifo-" + std::to_string(::getpid()))).string();
    // mkfifo fails if the name already exists, so passing this line means that the path really is
    // a new FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")})
    {
        // Both functions must look at the kind of file before opening it for reading; otherwise
        // this loop would hang instead of failing.
        EXPECT_EQ(romFileProblem(path), std::optional<std::string>("it is not a regular file")) << path;
        EXPECT_FALSE(loadRomImage(path).has_value()) << path;
    }
    std::filesystem::remove(fifo);
    EXPECT_EQ(romFileProblem(std::string(ZNDI_TEST_DATA_DIR) + "/roms"),
              std::optional<std::string>("it is a folder, not a file"));
}

TEST(RomImage, ShortFilesArePaddedAndLongFilesCutAt1024Bytes)
{
    const auto sample = fileBytes(romPath("tool_8700339.rom"));
    // Makes sure that begin() + 600 below stays inside the sample.
    ASSERT_EQ(sample.size(), 752u);

    const std::vector<std::uint8_t> shortBytes(sample.begin(), sample.begin() + 600);
    const TempFile shortFile(shortBytes);
    const auto shortImage = loadRomImage(shortFile.path());
    ASSERT_TRUE(shortImage.has_value());
    EXPECT_TRUE(std::equal(shortBytes.begin(), shortBytes.end(), shortImage->begin()));
    EXPECT_TRUE(
        std::all_of(shortImage->begin() + 600, shortImage->end(), [](std::uint8_t b) { return b == 0; }));
    // The part number lies completely within the first 600 bytes, so shortening the file does not
    // change it.
    EXPECT_EQ(romPartNumber(*shortImage), 8700339);

    std::vector<std::uint8_t> longBytes(1300);
    for (std::size_t i = 0; i < longBytes.size(); ++i)
    {
        // Neighbouring bytes differ (1, 8, 15 and so on), so an image shifted by one byte would be
        // noticed.
        longBytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const TempFile longFile(longBytes);
    const auto longImage = loadRomImage(longFile.path());
    ASSERT_TRUE(longImage.has_value());
    // Compares the 1024 bytes of the image; the remaining 276 of the file have no counterpart.
    EXPECT_TRUE(std::equal(longImage->begin(), longImage->end(), longBytes.begin()));
}

TEST(RomImage, ChunksAreUpperCaseHexHighNibbleFirst)
{
    RomImage image{};
    for (std::size_t i = 0; i < image.size(); ++i)
    {
        // Keeps the low eight bits of the index, so the byte at 0x3C0 is 0xC0.
        image[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(romChunkHex(image, 0).substr(0, 12), "000102030405");
    // Characters 120 to 127 are the last four bytes of the chunk, numbers 60 to 63.
    EXPECT_EQ(romChunkHex(image, 0).substr(120), "3C3D3E3F");
    // 0x3C0 is 960, the start of the last 64 byte chunk.
    EXPECT_EQ(romChunkHex(image, 0x3C0).substr(0, 8), "C0C1C2C3");
    EXPECT_EQ(romChunkHex(image, 0x3C0).substr(120), "FCFDFEFF");
    for (std::size_t address = 0; address < kRomImageSize; address += kRomChunkSize)
    {
        EXPECT_EQ(romChunkHex(image, address).size(), 128u);
    }
}

TEST(RomImage, PartNumberField)
{
    struct Case
    {
        std::string field;
        std::optional<std::int32_t> expected;
    };
    // 2147483647 is the largest 32-bit value and must still be read. A field that is no number
    // gives no value, whereas one that is too large throws, as checked after the loop.
    const Case cases[] = {
        {"8700339", 8700339},       {"999999999", 999999999}, {"2147483647", 2147483647}, {"0", 0},
        {"", std::nullopt},         // starts with a zero byte
        {"87A0339", std::nullopt},  // not all digits
        {" 8700339", std::nullopt}, // a blank is not a digit
        {"-5", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(romPartNumber(imageWithPartField(c.field)), c.expected);
    }
    // A field that runs to the end of the image without a zero byte.
    RomImage full{};
    // Digits up to the last byte: reading has to stop at the end of the image, and the number
    // found there is far too large.
    std::fill(full.begin() + kRomPartNumberOffset, full.end(), std::uint8_t{'1'});
    EXPECT_THROW(romPartNumber(full), std::out_of_range);
    // One more than the largest 32-bit value.
    EXPECT_THROW(romPartNumber(imageWithPartField("2147483648")), std::out_of_range);
    EXPECT_THROW(romPartNumber(imageWithPartField("99999999999")), std::out_of_range);
}

TEST(RomImage, SampleFilesCarryTheirPartNumbers)
{
    struct Case
    {
        const char* file;
        std::optional<std::int32_t> expected;
    };
    for (const Case& c : {Case{"tool_8700339.rom", 8700339}, Case{"tool_8700340.rom", 8700340},
                          Case{"tool_8700449.rom", 8700449}, Case{"reserved_999999999.rom", 999999999},
                          Case{"no_part_number.rom", std::nullopt}, Case{"part_letters.rom", std::nullopt}})
    {
        SCOPED_TRACE(c.file);
        const auto image = loadRomImage(romPath(c.file));
        ASSERT_TRUE(image.has_value());
        // Shows that the file was really loaded, so a missing part number below comes from the
        // field and not from an unreadable file.
        EXPECT_EQ((*image)[0], 'N');
        EXPECT_EQ(romPartNumber(*image), c.expected);
    }
    // Loading does not look at the number; the exception comes from reading the field afterwards.
    const auto tooLarge = loadRomImage(romPath("part_too_large.rom"));
    ASSERT_TRUE(tooLarge.has_value());
    EXPECT_THROW(romPartNumber(*tooLarge), std::out_of_range);
}
