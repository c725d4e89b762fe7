#ifndef KIVO_RESOURCES_LANGPACK_FORMAT_H
#define KIVO_RESOURCES_LANGPACK_FORMAT_H
/* The one table that the data-only library liblangpack.so exports (symbol "kivo_langpack"), read
 * by the client program after dlopen. Plain C so that the generated data file needs no C++.
 *
 * Strings keep the string-block layout by numeric id: the block with id N holds the texts of the
 * ids 16 * (N - 1) to 16 * (N - 1) + 15, one entry each, an entry being a 16-bit count followed by
 * that many UTF-16 units; an empty entry has count 0. Every non-empty entry's count includes a
 * terminating zero unit, so a text found in a block can be used in place.
 *
 * Images are PNG files by id (and language); icon groups are sets of PNG images of one picture
 * at several square sizes. */
#include <stddef.h>
#include <stdint.h>

#define KIVO_LANGPACK_MAGIC 0x4b4c5031u /* "KLP1" */
#define KIVO_LANGPACK_VERSION 1u
#define KIVO_LANGPACK_SYMBOL "kivo_langpack"

struct KivoLangpackStringBlock
{
    uint16_t langId;
    uint16_t blockId;
    uint32_t units; /* size of data in 16-bit units */
    const uint16_t *data;
};

struct KivoLangpackImage
{
    uint16_t id;
    uint16_t langId;
    uint32_t size; /* bytes of PNG data */
    const unsigned char *png;
};

struct KivoLangpackIconImage
{
    uint16_t groupId;
    uint16_t langId;
    uint16_t width;
    uint16_t height;
    uint32_t size;
    const unsigned char *png;
};

struct KivoLangpackTable
{
    uint32_t magic;
    uint32_t version;
    uint32_t stringBlockCount;
    const struct KivoLangpackStringBlock *stringBlocks;
    uint32_t imageCount;
    const struct KivoLangpackImage *images;
    uint32_t iconImageCount;
    const struct KivoLangpackIconImage *iconImages;
};

#endif
