import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { Link } from "../router";
import { PageIntro, SearchKeys, usePageReady } from "./common";

export default function RecipesPage({ onReady, params }: PageProps) {
  usePageReady(onReady);
  const recipe = params.recipeId ?? null;
  return (
    <div data-page="data-recipes">
      <PageIntro>
        <p>{t("Build datasets with generation workflows, starting from a learning recipe or from scratch.")}</p>
      </PageIntro>
      <SearchKeys keys={[["Recipe", recipe]]} />
      {recipe && <Link to="/data-recipes">{t("All recipes")}</Link>}
    </div>
  );
}
