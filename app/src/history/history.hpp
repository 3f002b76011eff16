#pragma once
// The history of signed documents and the commands over the files it names.
// Log target: sealdesk_offline_lib::history.
#include "history/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sealdesk::history {

ListDocumentsResponse list_documents(int32_t user_id, std::optional<std::string> search);
DeleteDocumentResponse delete_document(int32_t document_id, bool delete_file);
int32_t get_document_count(int32_t user_id);

ReadFileResponse read_file_as_base64(std::string file_path);
// The folder's own files, without descending: the quick-sign page's folder button.
FolderFilesResponse list_folder_files(std::string folder_path);
SaveFileResponse save_file_to_folder(std::string source_path, std::string folder_path, std::string filename);
// A copy into the download folder, numbered ("name (1).pdf") rather than replacing.
SaveFileResponse save_to_downloads(std::string source_path, std::string filename);
ZipFilesResponse zip_files(std::vector<std::string> file_paths);

}  // namespace sealdesk::history
