import { useState } from "react";

import type { PageProps } from "../appRoutes";
import { loadThreads, searchThreads } from "../chatStore";
import { t } from "../i18n";
import { Link } from "../router";
import { useServices } from "../services";
import { PageIntro, usePageReady } from "./common";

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
