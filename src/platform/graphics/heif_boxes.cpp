// Reading a HEIF file's metadata boxes (see heif_boxes.h) with our own reader: libheif gives no
// way to see them before it acts on them.

#include "platform/graphics/heif_boxes.h"

namespace platform::decoding::heif {

namespace {

std::uint32_t big(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = value << 8 | bytes[at + i];
  return value;
}

struct Box {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> body;  // after the header
};

// The boxes of `bytes` in order; none past the first one that does not fit.
std::vector<Box> boxesOf(std::span<const std::uint8_t> bytes) {
  std::vector<Box> boxes;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    std::uint64_t size = big(bytes, at, 4);
    std::size_t head = 8;
    if (size == 1) {
      if (bytes.size() - at < 16) break;
      size = std::uint64_t{big(bytes, at + 8, 4)} << 32 | big(bytes, at + 12, 4);
      head = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < head || size > bytes.size() - at) break;
    boxes.push_back(
        {big(bytes, at + 4, 4), bytes.subspan(at + head, static_cast<std::size_t>(size) - head)});
    at += static_cast<std::size_t>(size);
  }
  return boxes;
}

// The one box of `type`: none when there is none, and the file is damaged when there are two.
struct Single {
  std::optional<Box> box;
  bool repeated = false;
};
Single single(const std::vector<Box>& boxes, std::uint32_t type) {
  Single found;
  for (const Box& box : boxes) {
    if (box.type != type) continue;
    found.repeated = found.repeated || found.box.has_value();
    found.box = box;
  }
  return found;
}

// Every item's extents, each within the file or the metadata's own data box. A location that
// lies outside them, or is built in a way libheif 1.15 does not read, is left unknown.
bool readLocations(std::span<const std::uint8_t> file, const Box& locations,
                   const std::optional<Box>& itemData, Heif& heif) {
  Fields f(locations.body);
  const std::uint64_t version = f.read(1);
  f.read(3);
  const std::uint64_t sizes = f.read(1);
  const std::uint64_t more = f.read(1);
  const std::size_t offsetSize = sizes >> 4;
  const std::size_t lengthSize = sizes & 15;
  const std::size_t baseSize = more >> 4;
  const std::size_t indexSize = version >= 1 ? more & 15 : 0;
  const std::uint64_t count = f.read(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && !f.failed(); ++i) {
    const std::uint64_t id = f.read(version < 2 ? 2 : 4);
    const std::uint64_t method = version >= 1 ? f.read(2) & 15 : 0;
    f.read(2);
    const std::uint64_t base = f.read(baseSize);
    const std::uint64_t extents = f.read(2);
    std::span<const std::uint8_t> within = file;
    bool known = method == 0 || (method == 1 && itemData);
    if (method == 1 && itemData) within = itemData->body;
    std::vector<std::span<const std::uint8_t>> spans;
    // Extents of no bytes at all are read once: their count alone costs nothing to state.
    const bool empty = indexSize + offsetSize + lengthSize == 0;
    for (std::uint64_t e = 0;
         e < (empty ? std::min<std::uint64_t>(extents, 1) : extents) && !f.failed(); ++e) {
      f.read(indexSize);
      const std::uint64_t offset = f.read(offsetSize);
      const std::uint64_t length = f.read(lengthSize);
      if (!known) continue;
      if (base > within.size() || offset > within.size() - base) {
        known = false;
        continue;
      }
      const std::span<const std::uint8_t> rest = within.subspan(base + offset);
      if (length > rest.size()) {
        known = false;
        continue;
      }
      spans.push_back(length == 0 ? rest : rest.first(length));
    }
    if (f.failed()) return false;
    if (heif.locations.contains(id)) return false;  // located twice
    heif.locations.emplace(id, known ? std::optional(std::move(spans)) : std::nullopt);
  }
  return !f.failed();
}

}  // namespace

// Nothing when the metadata cannot be read, or can be read in more than one way.
std::optional<Heif> readHeif(std::span<const std::uint8_t> file) {
  const Single meta = single(boxesOf(file), fourcc("meta"));
  if (!meta.box || meta.repeated || meta.box->body.size() < 4) return std::nullopt;
  const std::vector<Box> inside = boxesOf(meta.box->body.subspan(4));
  for (const std::uint32_t once : {fourcc("hdlr"), fourcc("pitm"), fourcc("iinf"), fourcc("iloc"),
                                   fourcc("iref"), fourcc("iprp"), fourcc("idat")}) {
    if (single(inside, once).repeated) return std::nullopt;
  }
  const std::optional<Box> primaryBox = single(inside, fourcc("pitm")).box;
  const std::optional<Box> infoBox = single(inside, fourcc("iinf")).box;
  if (!primaryBox || !infoBox) return std::nullopt;
  Heif heif;
  Fields pitm(primaryBox->body);
  const std::size_t primaryBytes = pitm.read(1) == 0 ? 2 : 4;
  pitm.read(3);
  heif.primary = pitm.read(primaryBytes);
  Fields iinf(infoBox->body);
  const std::size_t countBytes = iinf.read(1) == 0 ? 2 : 4;
  iinf.read(3);
  heif.declaredItems = iinf.read(countBytes);
  if (pitm.failed() || iinf.failed()) return std::nullopt;
  for (const Box& entry : boxesOf(iinf.rest())) {
    if (entry.type != fourcc("infe")) continue;
    Fields infe(entry.body);
    const std::uint64_t version = infe.read(1);
    infe.read(3);
    if (version < 2) {
      // Older entries carry no item type: never a picture.
      const std::uint64_t id = infe.read(2);
      if (infe.failed() || !heif.types.emplace(id, 0).second) return std::nullopt;
      continue;
    }
    const std::uint64_t id = infe.read(version == 2 ? 2 : 4);
    infe.read(2);
    const std::uint64_t type = infe.read(4);
    if (infe.failed() || !heif.types.emplace(id, static_cast<std::uint32_t>(type)).second)
      return std::nullopt;
  }

  if (const std::optional<Box> locations = single(inside, fourcc("iloc")).box; locations) {
    if (!readLocations(file, *locations, single(inside, fourcc("idat")).box, heif))
      return std::nullopt;
  }
  if (const std::optional<Box> iref = single(inside, fourcc("iref")).box; iref) {
    Fields head(iref->body);
    const std::size_t idBytes = head.read(1) == 0 ? 2 : 4;
    head.read(3);
    // libheif reads each reference's fields one after another, not by its stated size; a
    // reference whose size says otherwise is read differently by the two.
    Fields r(head.rest());
    while (!r.rest().empty()) {
      const std::uint64_t size = r.read(4);
      const std::uint64_t type = r.read(4);
      const std::uint64_t from = r.read(idBytes);
      const std::uint64_t count = r.read(2);
      std::vector<std::uint64_t> to;
      for (std::uint64_t i = 0; i < count && !r.failed(); ++i)
        to.push_back(r.read(idBytes));
      if (r.failed() || size != 8 + 2 + idBytes * (count + 1)) return std::nullopt;
      if (type != kDerivedFrom && type != kThumbnailOf && type != kAuxiliaryOf) continue;
      if (!heif.references.emplace(std::pair{from, static_cast<std::uint32_t>(type)}, std::move(to))
               .second) {
        return std::nullopt;
      }
    }
  }
  if (const std::optional<Box> iprp = single(inside, fourcc("iprp")).box; iprp) {
    const std::vector<Box> parts = boxesOf(iprp->body);
    const Single ipco = single(parts, fourcc("ipco"));
    const Single ipma = single(parts, fourcc("ipma"));
    if (ipco.repeated || ipma.repeated) return std::nullopt;
    if (ipco.box) {
      for (const Box& property : boxesOf(ipco.box->body))
        heif.properties.push_back({property.type, property.body});
    }
    if (ipma.box) {
      Fields f(ipma.box->body);
      const std::uint64_t version = f.read(1);
      const std::uint64_t flags = f.read(3);
      const std::uint64_t entries = f.read(4);
      for (std::uint64_t i = 0; i < entries && !f.failed(); ++i) {
        const std::uint64_t id = f.read(version < 1 ? 2 : 4);
        const std::uint64_t count = f.read(1);
        std::vector<std::uint64_t> indices;
        for (std::uint64_t a = 0; a < count && !f.failed(); ++a)
          indices.push_back(f.read((flags & 1) != 0 ? 2 : 1) & ((flags & 1) != 0 ? 0x7fff : 0x7f));
        if (f.failed() || !heif.associations.emplace(id, std::move(indices)).second)
          return std::nullopt;
      }
    }
  }
  return heif;
}

// The property of `type` an item has; nothing when it has none. A second one is damage.
std::optional<std::optional<Property>> propertyOf(const Heif& heif, std::uint64_t item,
                                                  std::uint32_t type) {
  std::optional<Property> found;
  const auto indices = heif.associations.find(item);
  if (indices == heif.associations.end()) return found;
  for (const std::uint64_t index : indices->second) {
    if (index == 0) continue;
    if (index > heif.properties.size()) return std::nullopt;
    const Property& property = heif.properties[index - 1];
    if (property.type != type) continue;
    if (found) return std::nullopt;
    found = property;
  }
  return found;
}

// The item data as one run of bytes when it is one extent, or copied together otherwise.
std::vector<std::uint8_t> joined(const std::vector<std::span<const std::uint8_t>>& extents) {
  std::vector<std::uint8_t> bytes;
  for (const auto& extent : extents)
    bytes.insert(bytes.end(), extent.begin(), extent.end());
  return bytes;
}

}  // namespace platform::decoding::heif
