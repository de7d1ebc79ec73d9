// Replays a fuzz corpus without libFuzzer: every regular file under the given
// directories (or the files given) goes once through the fuzz entry point, in
// name order, so a run is the same on every machine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void collect(const std::string &path, std::vector<std::string> &files) {
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		fprintf(stderr, "replay: cannot stat %s\n", path.c_str());
		return;
	}
	if (!S_ISDIR(st.st_mode)) {
		files.push_back(path);
		return;
	}
	DIR *dir = opendir(path.c_str());
	if (!dir)
		return;
	while (dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		if (name != "." && name != "..")
			collect(path + "/" + name, files);
	}
	closedir(dir);
}

bool read_file(const std::string &path, std::vector<uint8_t> &bytes) {
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return false;
	uint8_t buffer[4096];
	size_t n;
	while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
		bytes.insert(bytes.end(), buffer, buffer + n);
	fclose(f);
	return true;
}

} // namespace

int main(int argc, char **argv) {
	std::vector<std::string> files;
	for (int i = 1; i < argc; ++i)
		collect(argv[i], files);
	std::sort(files.begin(), files.end());
	if (files.empty()) {
		fprintf(stderr, "replay: no inputs\n");
		return 1;
	}
	for (const std::string &file : files) {
		std::vector<uint8_t> bytes;
		if (!read_file(file, bytes)) {
			fprintf(stderr, "replay: cannot read %s\n", file.c_str());
			return 1;
		}
		LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	}
	printf("replay: %zu inputs ran clean\n", files.size());
	return 0;
}
