import { useState } from "react";

import type { PageProps } from "../appRoutes";
import { loadThreads, searchThreads } from "../chatStore";
import { t } from "../i18n";
import { Link } from "../router";
import { saveAndTell, useNativeFiles } from "../native/pageFiles";
import { useServices } from "../services";
import { formatBytes } from "../ui/format";
import { ProblemText } from "../ui/ProblemText";
import { useLoad } from "../ui/useLoad";
import { PageIntro, usePageReady } from "./common";
import { libraryFileAddress, listLibraryFiles, type LibraryFile } from "./library";

// The library's files, each saved straight from the backend.
function LibraryFiles() {
  const s = useServices();
  const files = useNativeFiles();
  const { value: list, problem } = useLoad(() => listLibraryFiles(s), [s]);
  const save = async (file: LibraryFile) => {
    await saveAndTell(s.toasts, t("Could not save {0}", file.name), async () =>
      files.downloadUrlStreaming(await libraryFileAddress(s, file), file.name),
    );
  };
  return (
    <section>
      <h2>{t("Files")}</h2>
      {problem && <ProblemText problem={problem} />}
      {list !== null && list.length === 0 && <p className="muted">{t("No files yet.")}</p>}
      <ul className="result-list" data-testid="library-files">
        {(list ?? []).map((file) => (
          <li key={file.id}>
            {file.name} {file.size !== null && <span className="muted">{formatBytes(file.size)}</span>}{" "}
            <button type="button" className="link" onClick={() => void save(file)}>
              {t("Save")}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export default function LibraryPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const { local } = useServices();
  const [query, setQuery] = useState("");
  const chats = searchThreads(loadThreads(local), query);
  return (
    <div data-page="library">
      <PageIntro>
        <p>{t("Everything produced or uploaded here: files, images, media and chats.")}</p>
      </PageIntro>
      <input
        type="search"
        placeholder={t("Search the library")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <LibraryFiles />
      <h2>{t("Chats")}</h2>
      {chats.length === 0 && <p className="muted">{t("Nothing here yet.")}</p>}
      <ul className="result-list">
        {chats.map((th) => (
          <li key={th.id}>
            <Link to={`/chat?thread=${encodeURIComponent(th.id)}`}>{th.title}</Link>{" "}
            <span className="muted">{new Date(th.updatedAt).toLocaleString()}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
