#include "signed_pdf.hpp"

#include <exception>

#include <fmt/core.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace standin {
namespace {

constexpr double a4_width = 595.0;
constexpr double a4_height = 842.0;

// Positions scale with the page's MediaBox, and y counts down from the top of the page; sizes
// scale from A4 points. For a 612 by 792 page with x_percent 0.1, y_percent 0.2 and a 200 by 100
// stamp: left is 61.2, top is 792 − 158.4 = 633.6, width is 200/595·612 ≈ 205.7 and height is
// 100/842·792 ≈ 94.1, so /Rect is about [61.2 539.5 266.9 633.6].
QPDFObjectHandle stamp_annotation(QPDFPageObjectHelper& page, const Stamp& stamp, std::string_view document_name) {
    const auto box = page.getMediaBox().getArrayAsRectangle();
    const double page_width = box.urx - box.llx;
    const double page_height = box.ury - box.lly;
    const double left = box.llx + stamp.x_percent * page_width;
    const double top = box.ury - stamp.y_percent * page_height;
    const double width = stamp.width / a4_width * page_width;
    const double height = stamp.height / a4_height * page_height;

    auto annot = QPDFObjectHandle::newDictionary();
    annot.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    annot.replaceKey("/Subtype", QPDFObjectHandle::newName("/Square"));
    annot.replaceKey("/Rect", QPDFObjectHandle::newFromRectangle({left, top - height, left + width, top}));
    annot.replaceKey("/Contents", QPDFObjectHandle::newUnicodeString(std::string(document_name)));
    annot.replaceKey("/T", QPDFObjectHandle::newUnicodeString(stamp.signer));
    // 4 sets the Print flag among the PDF annotation flags.
    annot.replaceKey("/F", QPDFObjectHandle::newInteger(4));
    annot.replaceKey("/P", page.getObjectHandle());
    return annot;
}

}  // namespace

std::expected<std::string, std::string> make_signed_pdf(std::string_view pdf, std::span<const Stamp> stamps,
                                                        std::string_view document_name, std::string_view mode) {
    // qpdf reports every fault by exception; none may leave this function.
    try {
        QPDF doc;
        doc.setSuppressWarnings(true);  // warnings would land on the engine's error output
        doc.processMemoryFile("document.pdf", pdf.data(), pdf.size());

        auto pages = QPDFPageDocumentHelper(doc).getAllPages();
        for (const Stamp& stamp : stamps) {
            // Page numbers are 1-based. This pass also keeps stamp.page − 1 below from wrapping
            // round for page 0.
            if (stamp.page < 1 || stamp.page > pages.size())
                return std::unexpected(fmt::format("Page {} is out of range: the document has {} page(s)",
                                                   stamp.page, pages.size()));
        }
        for (const Stamp& stamp : stamps) {
            auto& page = pages[stamp.page - 1];
            auto page_object = page.getObjectHandle();
            auto annots = page_object.getKey("/Annots");
            // An absent or non-array /Annots is replaced by a new array, so later stamps on the
            // same page append to it.
            if (!annots.isArray()) {
                annots = QPDFObjectHandle::newArray();
                page_object.replaceKey("/Annots", annots);
            }
            annots.appendItem(doc.makeIndirectObject(stamp_annotation(page, stamp, document_name)));
        }

        auto trailer = doc.getTrailer();
        auto info = trailer.getKey("/Info");
        if (!info.isDictionary()) {
            info = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
            trailer.replaceKey("/Info", info);
        }
        info.replaceKey("/StandinSigned", QPDFObjectHandle::newUnicodeString(std::string(mode)));

        QPDFWriter writer(doc);
        writer.setOutputMemory();
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("PDF could not be read: {}", e.what()));
    }
}

}  // namespace standin
