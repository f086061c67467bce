import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { PageIntro, usePageReady } from "./common";

export default function CatalogPage({ onReady }: PageProps) {
  usePageReady(onReady);
  return (
    <div data-page="catalog">
      <PageIntro>
        <p>{t("The models and adapters tuned on this computer, ready to chat with or to export.")}</p>
      </PageIntro>
    </div>
  );
}
