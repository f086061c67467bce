import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { useSearchParams } from "../router";
import { PageIntro, SearchKeys, usePageReady } from "./common";

export default function ExportPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const params = useSearchParams();
  return (
    <div data-page="export">
      <PageIntro>
        <p>{t("Export trained adapters and models in several formats, to a folder or to the model hub.")}</p>
      </PageIntro>
      <SearchKeys
        keys={[
          ["Run", params.get("run")],
          ["Image adapter", params.get("imageLora")],
        ]}
      />
    </div>
  );
}
