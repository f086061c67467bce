import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { useSearchParams } from "../router";
import { PageIntro, SearchKeys, usePageReady } from "./common";

export default function TasksPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const params = useSearchParams();
  return (
    <div data-page="tasks">
      <PageIntro>
        <p>{t("Run prompts on a schedule with any model, and read their answers here.")}</p>
      </PageIntro>
      <SearchKeys
        keys={[
          ["Task", params.get("edit")],
          ["New task", params.get("create")],
        ]}
      />
    </div>
  );
}
